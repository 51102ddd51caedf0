/*
 * Exercises the platform layer against real kernel objects: temporary directories, a pipe,
 * pseudo-terminals and directory locks. Errors travel as values, so the tests look inside a Result
 * for either its value or its IoError. The terminal tests write through an OutputStream, flush it,
 * then close the writing side and compare the bytes that came out, in one case after replaying
 * them on a simulated screen.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/dir_lock.h"
#include "platform/io_error.h"
#include "platform/posix_fs.h"
#include "platform/result.h"
#include "platform/term_output.h"
#include "support/screen.h"
#include "support/tree.h"

namespace dorvex {
namespace {

TEST(IoError, ShortAndDetailedForms) {
  IoError missing = IoError::from_errno(ENOENT);
  EXPECT_EQ(missing.short_form(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.detailed_form(), "ENOENT (os error 2): No such file or directory");
  IoError own = IoError::message("the source is not a regular file");
  // A message error carries no errno, so its short form is the bare text and its detailed form
  // puts "other error: " where the symbol and number would stand.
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
  // Reached only if the first halving succeeded. For 6, h is 3 and this second call fails; for 8,
  // h is 4 and q is 2.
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
  // The last byte is not valid UTF-8, so this name must come back byte for byte, without being
  // rejected or converted.
  test::write_file(dir / std::string("bad\xff", 4), "");
  auto fd = open_at(AT_FDCWD, dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  DirListing listing = read_dir(fd.value().get());
  // A multiset keeps duplicates, so a name listed twice would fail the comparison.
  std::multiset<std::string> names;
  for (size_t i = 0; i < listing.size(); ++i) names.insert(std::string(listing[i].name_view()));
  EXPECT_EQ(names, (std::multiset<std::string>{"a", "sub", "bad\xff"}));
  EXPECT_FALSE(listing.read_error());
}

TEST(DirListing, ReadFailureIsRecorded) {
  // O_PATH yields a descriptor that opens fine but cannot be read, which forces EBADF from the
  // listing itself.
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
  // The largest 64-bit unsigned value, 2^64 - 1, needs all 20 digits.
  err.write_number(18446744073709551615ull);
  err.write('\n');
  EXPECT_EQ(err.take_captured(), "a018446744073709551615\n");
}

// A pseudo-terminal `columns` wide (0: it does not say), and what was shown
// on it once the writing side is closed.
struct Terminal {
  int reader = -1;
  int writer = -1;
  explicit Terminal(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    EXPECT_EQ(openpty(&reader, &writer, nullptr, nullptr, &size), 0);
  }
  ~Terminal() { close(reader); }
  std::string shown() {
    // Pending output must be flushed before this. While the writing side stays open, the loop
    // below would block instead of ending, and closing it here means one call per Terminal.
    close(writer);
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
    return bytes;  // read fails with EIO once all is read
  }
};

TEST(OutputStream, StatusIsCutToTheTerminalAndGoneBeforeText) {
  struct Case {
    unsigned short columns;
    // One column less than the width, and never above 79: 30 gives 29, 200 gives 79, and an
    // unknown width counts as 80.
    size_t cut_to;
  } cases[] = {{200, 79}, {30, 29}, {0, 79}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    Terminal terminal(c.columns);
    OutputStream out(terminal.writer);
    out.write("above\n");
    out.show_status(std::string(100, 'x'));
    // Shorter than the status before it, so any x left uncleared would show up in the screen text.
    out.show_status("short");
    out.write("text\n");
    out.show_status(std::string(100, 'y'));
    out.erase_status();
    out.flush();
    std::string shown = terminal.shown();
    EXPECT_NE(shown.find("\r" + std::string(c.cut_to, 'x') + "\r"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(std::string(c.cut_to + 1, 'x')), std::string::npos) << shown;
    // The raw bytes still hold the statuses; only replaying the carriage returns and erasures
    // shows what a reader ends up seeing.
    test::Screen screen(c.columns == 0 ? 80 : c.columns);
    screen.feed(shown);
    EXPECT_EQ(screen.text(), "above\ntext\n");
  }
}

TEST(OutputStream, StatusIsNotDrawnOnAPipeNorOverAnUnendedLine) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  {
    OutputStream out(pipe_fds[1]);
    out.show_status("count");
    out.write("a\n");
    out.flush();
  }
  // With no writer left, the read returns 0 if nothing was written, where it would otherwise wait
  // forever.
  close(pipe_fds[1]);
  char buffer[64];
  ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
  close(pipe_fds[0]);
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "a\n");

  Terminal terminal(80);
  OutputStream out(terminal.writer);
  out.write("partial");
  // The cursor stands after "partial", and a status drawn from the start of the line would
  // overwrite it.
  out.show_status("count");
  out.write("\n");
  out.flush();
  // The terminal's default output processing turns "\n" into "\r\n".
  EXPECT_EQ(terminal.shown(), "partial\r\n");
}

// The directory a first run locks: where the last component goes.
TEST(DirLock, ParentAsWritten) {
  // Repeated and trailing slashes don't count as components, but ".." is kept, since b may be a
  // symbolic link and dropping "b/.." could then name another directory.
  for (auto [path, parent] : {std::pair{"idx", "."},
                              {"idx/", "."},
                              {"a/idx", "a"},
                              {"a//idx//", "a"},
                              {"/idx", "/"},
                              {"//idx", "/"},
                              {"/", "/"},
                              {"a/b/../idx", "a/b/.."}}) {
    EXPECT_EQ(parent_as_written(path), parent) << path;
  }
}

// One lock per directory: a second open of it cannot take it until the
// first is closed, and it creates nothing.
TEST(DirLock, ExclusiveWithoutWaiting) {
  test::TempDir dir;
  Fd first = std::move(open_dir_to_lock(dir.path())).value();
  // Both descriptors belong to this process, so the lock has to be tied to each open and not to
  // the process.
  Fd second = std::move(open_dir_to_lock(dir.path())).value();
  EXPECT_TRUE(try_lock_exclusive(first).value());
  // A lock held elsewhere is a successful result containing false, not an error.
  EXPECT_FALSE(try_lock_exclusive(second).value());
  first.reset();
  EXPECT_TRUE(try_lock_exclusive(second).value());
  EXPECT_TRUE(test::snapshot(dir.path()).empty());
}

}  // namespace
}  // namespace dorvex
