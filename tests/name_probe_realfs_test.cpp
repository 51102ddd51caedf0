// The probe that asks a target whether it folds the case of names stands at
// the target root through the whole apply on exFAT. A stop signal takes it
// with the temporary files; after a kill the next run takes it, also one
// that finds no changes and so applies nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <string>

#include "reliability/killer.h"
#include "reliability/trees.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

struct StopPoint {
  const char* what;
  int call;  // on entry to its first call
  int signal;
};

// On exFAT every sync of the target is an fsync: the first syncfs is the
// index's, after the last index step.
const StopPoint kStopPoints[] = {
    {"SIGINT in the first copy", SYS_copy_file_range, SIGINT},
    {"SIGKILL in the first copy", SYS_copy_file_range, SIGKILL},
    {"SIGINT at the index's last sync", SYS_syncfs, SIGINT},
    {"SIGKILL at the index's last sync", SYS_syncfs, SIGKILL},
};

TEST(NameProbeOnExfat, NeitherAStopNorAKillLeavesIt) {
  for (const StopPoint& point : kStopPoints) {
    SCOPED_TRACE(point.what);
    LoopMount target(FsKind::exfat);
    if (!target.mounted()) GTEST_SKIP() << target.skip_reason();
    TempDir work;
    std::string src = work / "src", idx = work / "idx", dst = target / "dst";
    std::string probe = dst + "/.dorvex-names";
    reliability::Rng rng(5);
    write_file(src + "/big.bin", rng.bytes(4 << 20));
    write_file(src + "/small.txt", "small\n");

    reliability::KillPlan plan{point.call, 1, {}};
    plan.signal = point.signal;
    bool seen = false;
    plan.at_kill = [&] { seen = exists(probe); };
    reliability::Supervised run = reliability::supervise({DORVEX_BIN, src, idx, dst}, plan);
    if (run.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
    EXPECT_TRUE(seen) << "no probe stood at the stop";
    EXPECT_EQ(run.signal, point.signal);
    EXPECT_EQ(exists(probe), point.signal == SIGKILL);

    RunResult rerun = reliability::backup(src, idx, dst);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    if (point.call == SYS_syncfs) {
      EXPECT_EQ(rerun.err, reliability::kNoChanges);
    }
    EXPECT_FALSE(exists(probe));
    EXPECT_EQ(read_file(dst + "/big.bin"), read_file(src + "/big.bin"));
    EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
  }
}

// On any target: a probe a kill left (perhaps with the empty directory of a
// question in it) goes with a run that finds no changes; an entry of that
// name holding anything else is not ours and stays.
TEST(NameProbeLeftBehind, GoesWithARunThatFindsNoChanges) {
  for (bool holds_a_file : {false, true}) {
    SCOPED_TRACE(holds_a_file ? "holding a file" : "holding an empty directory");
    TempDir work;
    std::string src = work / "src", idx = work / "idx", dst = work / "dst";
    write_file(src + "/a.txt", "a\n");
    ASSERT_EQ(reliability::backup(src, idx, dst).status, 0);
    make_dir(dst + "/.dorvex-names/Summer 2023");
    if (holds_a_file) write_file(dst + "/.dorvex-names/mine.txt", "mine\n");

    EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
    EXPECT_EQ(exists(dst + "/.dorvex-names"), holds_a_file);
    if (holds_a_file) {
      EXPECT_EQ(read_file(dst + "/.dorvex-names/mine.txt"), "mine\n");
    }
  }
}

}  // namespace
}  // namespace dorvex::test
