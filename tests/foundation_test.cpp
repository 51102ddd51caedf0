#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "platform/dir_lock.h"
#include "platform/io_error.h"
#include "platform/posix_fs.h"
#include "platform/result.h"
#include "platform/term_output.h"
#include "support/tree.h"

namespace dorvex {
namespace {

TEST(IoError, ShortAndDetailedForms) {
  IoError missing = IoError::from_errno(ENOENT);
  EXPECT_EQ(missing.short_form(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.detailed_form(), "ENOENT (os error 2): No such file or directory");
  IoError own = IoError::message("the source is not a regular file");
  EXPECT_FALSE(own.is_os());
  EXPECT_EQ(own.short_form(), "the source is not a regular file");
  EXPECT_EQ(own.detailed_form(), "other error: the source is not a regular file");
}

Result<int> half(int n) {
  if (n % 2) return IoError::message("odd");
  return n / 2;
}

Result<int> quarter(int n) {
  TRY_ASSIGN(int h, half(n));
  TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(Result, TryPassesTheFirstErrorUp) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().short_form(), "odd");
}

TEST(Result, ErrorOfASuccessStopsTheProgram) {
  Status done;
  EXPECT_DEATH((void)done.error(), "");
}

TEST(DirListing, ListsEveryNameOnceWithoutDots) {
  test::TempDir dir;
  test::write_file(dir / "a", "");
  test::make_dir(dir / "sub");
  test::write_file(dir / std::string("bad\xff", 4), "");
  auto fd = open_at(AT_FDCWD, dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  DirListing listing = read_dir(fd.value().get());
  std::multiset<std::string> names;
  for (size_t i = 0; i < listing.size(); ++i) names.insert(std::string(listing[i].name_view()));
  EXPECT_EQ(names, (std::multiset<std::string>{"a", "sub", "bad\xff"}));
  EXPECT_FALSE(listing.read_error());
}

TEST(DirListing, ReadFailureIsRecorded) {
  auto fd = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  DirListing listing = read_dir(fd.value().get());
  EXPECT_TRUE(listing.empty());
  ASSERT_TRUE(listing.read_error());
  EXPECT_EQ(listing.read_error()->code(), EBADF);
}

TEST(OutputStream, CaptureKeepsTheExactBytes) {
  OutputStream& err = err_stream();
  err.start_capture();
  err.write("a");
  err.write_number(0);
  err.write_number(18446744073709551615ull);
  err.write('\n');
  EXPECT_EQ(err.take_captured(), "a018446744073709551615\n");
}

// The directory a first run locks: where the last component goes.
TEST(DirLock, ParentAsWritten) {
  for (auto [path, parent] : {std::pair{"idx", "."}, {"idx/", "."}, {"a/idx", "a"},
                              {"a//idx//", "a"}, {"/idx", "/"}, {"//idx", "/"}, {"/", "/"},
                              {"a/b/../idx", "a/b/.."}}) {
    EXPECT_EQ(parent_as_written(path), parent) << path;
  }
}

// One lock per directory: a second open of it cannot take it until the
// first is closed, and it creates nothing.
TEST(DirLock, ExclusiveWithoutWaiting) {
  test::TempDir dir;
  Fd first = std::move(open_dir_to_lock(dir.path())).value();
  Fd second = std::move(open_dir_to_lock(dir.path())).value();
  EXPECT_TRUE(try_lock_exclusive(first).value());
  EXPECT_FALSE(try_lock_exclusive(second).value());
  first.reset();
  EXPECT_TRUE(try_lock_exclusive(second).value());
  EXPECT_TRUE(test::snapshot(dir.path()).empty());
}

}  // namespace
}  // namespace dorvex
