// Copies to targets whose file system cannot make unnamed files (exFAT and
// NTFS through their drivers), where every copy writes a named temporary
// file from its first byte. Cut short there, by Ctrl-C or by a kill, a copy
// must leave no temporary file once the next run is done: the signal's
// handler removes it at once, and after a kill the rerun takes it over. And
// where names fold, a real file is never taken for a leftover. Source and
// index stay on the machine's own file system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "reliability/killer.h"
#include "reliability/trees.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

std::vector<std::string> temporary_files(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [path, node] : snapshot(root)) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.starts_with(".dorvex-") && name.ends_with(".tmp")) out.push_back(path);
  }
  return out;
}

class StopSignalOnRealFs : public ::testing::TestWithParam<FsKind> {};

TEST_P(StopSignalOnRealFs, CopyCutShortLeavesNoTemporaryFile) {
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    LoopMount target(GetParam());
    if (!target.mounted()) GTEST_SKIP() << target.skip_reason();
    TempDir work;
    std::string src = work / "src", idx = work / "idx", dst = target / "dst";
    reliability::Rng rng(7);
    write_file(src + "/big.bin", rng.bytes(4 << 20));
    write_file(src + "/small.txt", "small\n");

    reliability::KillPlan plan{SYS_copy_file_range, 1, {}};
    plan.signal = signal;
    bool seen = false;
    plan.at_kill = [&] { seen = !temporary_files(target.path()).empty(); };
    reliability::Supervised run = reliability::supervise({DORVEX_BIN, src, idx, dst}, plan);
    if (run.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
    EXPECT_TRUE(seen) << "the copy wrote no named temporary file";
    EXPECT_EQ(run.signal, signal);
    if (signal != SIGKILL) {
      EXPECT_EQ(temporary_files(target.path()), std::vector<std::string>{});
    }

    RunResult rerun = reliability::backup(src, idx, dst);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(temporary_files(target.path()), std::vector<std::string>{});
    EXPECT_EQ(read_file(dst + "/big.bin"), read_file(src + "/big.bin"));
    EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
  }
}

// On a target that folds case, a real file whose name folds to a copy's
// temporary name is the same target entry: it is never taken for a
// leftover, and the copy uses another name.
TEST(TemporaryNameOnRealFs, RealFileOfAFoldedTemporaryNameStays) {
  LoopMount target(FsKind::exfat);
  if (!target.mounted()) GTEST_SKIP() << target.skip_reason();
  TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = target / "dst";
  write_file(src + "/a", "first\n");
  write_file(src + "/.DORVEX-A.TMP", "a real file\n");
  ASSERT_EQ(reliability::backup(src, idx, dst).status, 0);
  write_file(src + "/a", "second, longer\n");
  set_mtime(src + "/a", 1'700'000'000);

  RunResult run = reliability::backup(src, idx, dst);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dst + "/.DORVEX-A.TMP"), "a real file\n");
  EXPECT_EQ(read_file(dst + "/a"), "second, longer\n");
  EXPECT_EQ(temporary_files(target.path()), std::vector<std::string>{});
  EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
}

INSTANTIATE_TEST_SUITE_P(NoUnnamedFiles, StopSignalOnRealFs,
                         ::testing::Values(FsKind::exfat, FsKind::ntfs),
                         [](const ::testing::TestParamInfo<FsKind>& row) {
                           return std::string(traits(row.param).name);
                         });

}  // namespace
}  // namespace dorvex::test
