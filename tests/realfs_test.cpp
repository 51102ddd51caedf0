// Backups onto the file systems people really use: each test runs the built
// program with its target on a freshly made file system (tmpfs, ext4, xfs,
// btrfs, exFAT and NTFS through FUSE), the source and index on the test
// machine's own. Needs root and the file systems' tools; skips with the
// reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

constexpr off_t kMiB = 1 << 20;
const std::string kNoChanges = "performing index diff...\ndone! found no changes.\n";

// A file of `size` bytes with `marks` (offset, bytes) and holes elsewhere.
void write_sparse(const std::string& path, off_t size,
                  const std::vector<std::pair<off_t, std::string>>& marks) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const auto& [offset, bytes] : marks)
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// What the backup of `source` must hold: links to files as the files they
// point to.
Snapshot expected_backup(const std::string& source) {
  Snapshot expected = snapshot(source);
  for (auto& [path, node] : expected) {
    if (node.kind == 'l')
      node = {'f', status_of(source + "/" + path).st_mode & 07777u, read_file(source + "/" + path)};
  }
  return expected;
}

// Modes dropped where the target keeps none; names in lower case where it
// folds them (NTFS mounted with ignore_case also lists them so).
Snapshot as_target_shows(const Snapshot& tree, const FsTraits& fs) {
  Snapshot shown;
  for (const auto& [name, at] : tree) {
    std::string path = name;
    Node node = at;
    if (!fs.keeps_modes) node.mode = 0;
    if (fs.folds_case)
      for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    shown[path] = node;
  }
  return shown;
}

class RealFs : public ::testing::TestWithParam<FsKind> {
 protected:
  void SetUp() override {
    if (!target_fs.mounted())
      GTEST_SKIP() << target_fs.traits().name << ": " << target_fs.skip_reason();
  }

  // One confirmed run; every run here must go without a warning.
  RunResult backup() {
    RunResult result = run_dorvex({src, idx, dst}, "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("[warn]"), std::string::npos) << result.err;
    return result;
  }

  void expect_backup_matches_source() {
    const FsTraits& fs = target_fs.traits();
    EXPECT_EQ(as_target_shows(snapshot(dst), fs), as_target_shows(expected_backup(src), fs));
    if (fs.keeps_modes) {
      EXPECT_EQ(status_of(dst).st_mode & 07777, status_of(src).st_mode & 07777);
    }
  }

  LoopMount target_fs{GetParam()};
  TempDir home;  // source and index, on the machine's own file system
  std::string src = home / "src";
  std::string idx = home / "idx";
  std::string dst = target_fs / "backup";
};

TEST_P(RealFs, MixedTreeIsBackedUpAndAChangeBehindALinkIsCopied) {
  make_dir(src, 0750);
  write_file(src + "/public.txt", "for everyone\n", 0644);
  write_file(src + "/secret.txt", "for me\n", 0600);
  write_file(src + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
  write_file(src + "/empty", "", 0644);
  make_dir(src + "/private", 0700);
  write_file(src + "/private/diary.txt", "kept behind a closed door\n", 0644);
  write_file(src + "/Documents/letter.txt", "Dear reader,\nhi\n", 0644);
  make_symlink("Documents/letter.txt", src + "/latest-letter.txt");

  backup();
  expect_backup_matches_source();
  EXPECT_EQ(backup().err, kNoChanges);

  write_file(src + "/Documents/letter.txt", "Dear reader,\nhi\nand a postscript.\n", 0644);
  RunResult changed = backup();
  EXPECT_NE(changed.err.find("done! found 2 changes:\n"), std::string::npos) << changed.err;
  EXPECT_NE(changed.err.find("  +  latest-letter.txt\n"), std::string::npos) << changed.err;
  EXPECT_NE(changed.err.find("  +  Documents/letter.txt\n"), std::string::npos) << changed.err;
  expect_backup_matches_source();
  EXPECT_EQ(backup().err, kNoChanges);
}

// Data at the start and in the middle, a hole at the end: the same bytes and
// length, and where the target has holes about the space the source takes.
TEST_P(RealFs, SparseFileStaysSparse) {
  make_dir(src);
  const std::string block(64 * 1024, 'd');
  write_sparse(src + "/disk.img", 16 * kMiB, {{0, block}, {6 * kMiB, block}});
  struct stat source = status_of(src + "/disk.img");
  if (source.st_blocks * 512 >= source.st_size)
    GTEST_SKIP() << "the source's file system keeps no holes";

  backup();
  EXPECT_EQ(read_file(dst + "/disk.img"), read_file(src + "/disk.img"));
  struct stat copy = status_of(dst + "/disk.img");
  EXPECT_EQ(copy.st_size, source.st_size);
  if (target_fs.traits().has_holes) {
    EXPECT_LE(copy.st_blocks * 512, source.st_blocks * 512 + kMiB);
  }
  EXPECT_EQ(backup().err, kNoChanges);
}

// Whether every extent of the file is shared with another file, as FIEMAP
// reports it; false when there are none or the file system cannot say.
bool all_extents_shared(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr unsigned kMaxExtents = 64;
  std::vector<char> buffer(sizeof(fiemap) + kMaxExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kMaxExtents;
  bool shared = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents > 0;
  for (unsigned i = 0; shared && i < map->fm_mapped_extents; ++i)
    shared = (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
  ::close(fd);
  return shared;
}

// Where source and target share a file system that can share extents, the
// copy shares them instead of writing the bytes again (holes and all).
class SameFs : public ::testing::TestWithParam<FsKind> {};

TEST_P(SameFs, CopiesShareExtents) {
  LoopMount fs(GetParam());
  if (!fs.mounted()) GTEST_SKIP() << fs.traits().name << ": " << fs.skip_reason();
  make_dir(fs / "src");
  const std::string block(256 * 1024, 's');
  write_sparse(fs / "src/dense.bin", 4 * kMiB, {{0, std::string(4 * kMiB, 'x')}});
  write_sparse(fs / "src/sparse.img", 64 * kMiB, {{0, block}, {32 * kMiB, block}});
  RunResult result = run_dorvex({fs / "src", fs / "idx", fs / "dst"}, "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  for (const char* name : {"dense.bin", "sparse.img"}) {
    EXPECT_EQ(read_file(fs / "dst/" + name), read_file(fs / "src/" + name)) << name;
    EXPECT_TRUE(all_extents_shared(fs / "dst/" + name)) << name;
  }
}

std::string fs_name(const ::testing::TestParamInfo<FsKind>& info) {
  std::string name = traits(info.param).name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Targets, RealFs, ::testing::ValuesIn(kAllFsKinds), fs_name);
INSTANTIATE_TEST_SUITE_P(Reflinking, SameFs, ::testing::Values(FsKind::btrfs, FsKind::xfs),
                         fs_name);

}  // namespace
}  // namespace dorvex::test
