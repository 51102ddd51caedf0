// The program stopped by a real index failure ends where the same program
// committing after every change with no workers ends: an index file made
// immutable, an index that runs out of space. And space freed by a removal
// is there for a copy listed after it, as in that serial run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reliability/trees.h"
#include "support/apply_texts.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/mount.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::reliability {
namespace {

const std::string kEnospc = "No space left on device (os error 28)";

// FS_IMMUTABLE_FL on or off, as chattr sets it; false where the file
// system or the caller cannot.
bool set_immutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// The names in `dir` in the order its listing gives them, which is the
// order the walk lists their changes in.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (!stream) return names;
  while (const dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

struct Ended {
  int status;
  std::string err;
  test::Snapshot target;
  test::Snapshot index;
};

Ended ended(const test::RunResult& run, const std::string& idx, const std::string& dst) {
  return {run.status, run.err, test::snapshot(dst), test::snapshot(idx)};
}

void expect_same_end(const Ended& batched, const Ended& serial) {
  EXPECT_EQ(batched.status, serial.status);
  EXPECT_EQ(batched.err, serial.err);
  EXPECT_EQ(batched.target, serial.target);
  EXPECT_EQ(batched.index, serial.index);
}

// Seven files to back up, the first listed of which has an older copy and
// an immutable index file: its index step fails, and none of the six new
// copies after it stays.
TEST(StopsAsTheSerialApply, ImmutableIndexFileOfTheFirstChange) {
  REQUIRE_ROOT("make a file immutable");
  test::TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = work / "dst";
  for (char c = '1'; c <= '7'; ++c) test::write_file(src + "/f" + c, std::string(1000, c));
  std::string first = listing_order(src).front();
  std::string base_idx = work / "base-idx";
  test::write_file(base_idx + "/" + first, "Len=3\nAge=1\n");
  auto apply_with = [&](const std::string& program) {
    copy_tree(base_idx, idx);
    test::remove_tree(dst);
    test::write_file(dst + "/" + first, "old");
    if (!set_immutable(idx + "/" + first, true))
      return Ended{-1, "no immutable files here", {}, {}};
    test::RunResult run = backup(src, idx, dst, {}, program);
    set_immutable(idx + "/" + first, false);
    return ended(run, idx, dst);
  };
  Ended serial = apply_with(DORVEX_EVERY_CHANGE_SERIAL_BIN);
  if (serial.status == -1) GTEST_SKIP() << serial.err;
  EXPECT_EQ(serial.status, 30);
  EXPECT_TRUE(serial.err.ends_with("]\nFailed to apply: Operation not permitted (os error 1)\n"))
      << serial.err;
  EXPECT_EQ(serial.target,
            (test::Snapshot{{first, {'f', 0644, test::read_file(src + "/" + first)}}}));
  Ended batched = apply_with(DORVEX_BIN);
  expect_same_end(batched, serial);

  // The sources of the later copies gone before the next run: nothing of
  // them may stay in the target.
  for (const std::string& name : listing_order(src)) {
    if (name != first) unlink((src + "/" + name).c_str());
  }
  EXPECT_EQ(backup(src, idx, dst).status, 0);
  EXPECT_TRUE(mirror_differences(src, idx, dst).empty());
}

// An index on a 1 MiB tmpfs runs out of space part way through a first
// backup: the files and directories both trees hold are the serial run's.
TEST(StopsAsTheSerialApply, IndexOutOfSpace) {
  REQUIRE_ROOT("mount a tmpfs");
  test::TempDir work;
  std::string src = work / "src", mount_point = work / "m", dst = work / "dst";
  std::string idx = mount_point + "/idx";
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 60; ++f)
      test::write_file(src + "/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  }
  test::make_dir(mount_point);
  auto apply_with = [&](const std::string& program) -> Ended {
    test::remove_tree(dst);
    test::ScopedTmpfs tmpfs(mount_point, "size=1m");
    if (!tmpfs.ok()) return {-1, "cannot mount a tmpfs here: " + tmpfs.error(), {}, {}};
    return ended(backup(src, idx, dst, {}, program), idx, dst);
  };
  Ended serial = apply_with(DORVEX_EVERY_CHANGE_SERIAL_BIN);
  if (serial.status == -1) GTEST_SKIP() << serial.err;
  EXPECT_EQ(serial.status, 30);
  EXPECT_TRUE(serial.err.ends_with("]\nFailed to apply: " + kEnospc + "\n")) << serial.err;
  expect_same_end(apply_with(DORVEX_BIN), serial);
}

class SpaceFreedInListOrder : public ::testing::TestWithParam<test::FsKind> {};

// A 60 MiB file moved between directories of a 100 MiB target: the old
// copy's removal is listed first, so it frees the space the new copy needs,
// whether that copy is made on a worker or on the apply's own thread.
TEST_P(SpaceFreedInListOrder, MovedFileIsCopied) {
  test::LoopMount disk(GetParam(), uint64_t{100} << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  test::TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = disk / "dst";
  test::make_dir(src + "/x4");
  test::make_dir(src + "/x6");
  std::vector<std::string> dirs = listing_order(src);
  std::string from = dirs[0], to = dirs[1];
  std::string big(size_t{60} << 20, 'b');
  for (const std::string program : {DORVEX_BIN, DORVEX_SERIAL_COPIES_BIN}) {
    SCOPED_TRACE(program);
    test::remove_tree(idx);
    test::remove_tree(dst);
    test::remove_tree(src + "/" + to + "/big");
    test::write_file(src + "/" + from + "/big", big);
    ASSERT_EQ(backup(src, idx, dst, {}, program).status, 0);
    ASSERT_EQ(rename((src + "/" + from + "/big").c_str(), (src + "/" + to + "/big").c_str()), 0);

    test::RunResult run = backup(src, idx, dst, {}, program);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("[warn]"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  -  " + from + "/big\n  +  " + to + "/big\n"), std::string::npos)
        << run.err;
    EXPECT_FALSE(test::exists(dst + "/" + from + "/big"));
    EXPECT_TRUE(test::read_file(dst + "/" + to + "/big") == big);
    EXPECT_TRUE(mirror_differences(src, idx, dst).empty());
  }
}

std::string fs_name(const ::testing::TestParamInfo<test::FsKind>& row) {
  return test::traits(row.param).name;
}

INSTANTIATE_TEST_SUITE_P(Targets, SpaceFreedInListOrder,
                         ::testing::Values(test::FsKind::tmpfs, test::FsKind::ext4), fs_name);

}  // namespace
}  // namespace dorvex::reliability
