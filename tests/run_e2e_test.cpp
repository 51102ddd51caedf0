// End-to-end runs of the whole program on real trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "reliability/killer.h"
#include "support/apply_texts.h"
#include "support/cli_texts.h"
#include "support/harness.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

std::string record(const std::string& path) {
  struct stat st;
  lstat(path.c_str(), &st);
  return "Len=" + std::to_string(st.st_size) + "\nAge=" + std::to_string(st.st_mtim.tv_sec) + "\n";
}

struct Trees {
  TempDir dir;
  std::string src = dir / "src";
  std::string idx = dir / "idx";
  std::string dst = dir / "dst";
};

TEST(Run, TypicalRunCopiesTheChangedFileAndTheNextRunFindsNothing) {
  Trees t;
  write_file(t.src + "/docs/a.txt", "new contents", 0640);
  set_mtime(t.src + "/docs/a.txt", 1700000000);
  write_file(t.idx + "/docs/a.txt", "Len=3\nAge=1700000000\n");
  make_dir(t.dst + "/docs");

  RunResult first = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "performing index diff...\ndone! found 1 changes:\n  +  docs/a.txt\n" +
                           kLegend + progress_output(1));
  EXPECT_EQ(read_file(t.dst + "/docs/a.txt"), "new contents");
  EXPECT_EQ(snapshot(t.dst)["docs/a.txt"].mode, 0640u);
  EXPECT_EQ(read_file(t.idx + "/docs/a.txt"), "Len=12\nAge=1700000000\n");

  RunResult second = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "performing index diff...\ndone! found no changes.\n");
}

TEST(Run, FirstBackupCreatesTheMissingIndexAndTargetRoots) {
  Trees t;
  write_file(t.src + "/f", "x");
  RunResult result = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "performing index diff...\ndone! found 2 changes:\n  >> \n  +  f\n" +
                            kLegend + progress_output(2));
  EXPECT_EQ(snapshot(t.dst), snapshot(t.src));
  EXPECT_EQ(read_file(t.idx + "/f"), record(t.src + "/f"));
}

TEST(Run, NoChangesReadsNothingFromStandardInput) {
  Trees t;
  make_dir(t.src);
  make_dir(t.idx);
  RunOptions options;
  options.args = {t.src, t.idx};
  options.keep_stdin_open = true;  // a read would block until the timeout
  options.timeout = std::chrono::milliseconds(20000);
  RunResult result = run(options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "performing index diff...\ndone! found no changes.\n");
}

TEST(Run, AnyConfirmationLineAppliesAndInvalidUtf8Declines) {
  struct Case {
    std::string input;
    bool applies;
  } cases[] = {
      {"", true},        {"\n", true},         {"no, don't!\n", true}, {"y\nmore\xff", true},
      {"\xff\n", false}, {"ok\xe2\x82", false}};
  for (const Case& c : cases) {
    Trees t;
    write_file(t.src + "/f", "x");
    make_dir(t.idx);
    make_dir(t.dst);
    RunResult result = run_dorvex({t.src, t.idx, t.dst}, c.input);
    SCOPED_TRACE(c.input);
    EXPECT_EQ(result.status, 0);
    std::string listed = "performing index diff...\ndone! found 1 changes:\n  +  f\n" + kLegend;
    EXPECT_EQ(result.err, c.applies ? listed + progress_output(1) : listed);
    EXPECT_EQ(exists(t.idx + "/f"), c.applies);
    EXPECT_EQ(exists(t.dst + "/f"), c.applies);
  }
}

TEST(Run, ConfirmationTakesOnlyItsLineFromASharedInput) {
  Trees t;
  write_file(t.src + "/f", "x");
  RunOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "\"$0\" \"$1\" \"$2\"; cat", DORVEX_BIN, t.src, t.idx};
  options.stdin_bytes = "yes\nleft for the next reader\n";
  RunResult result = run(options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "left for the next reader\n");
  EXPECT_TRUE(exists(t.idx + "/f"));
}

TEST(Run, WithoutTargetWarnsAndWritesOnlyTheIndex) {
  Trees t;
  write_file(t.src + "/f", "x");
  make_dir(t.idx);
  RunResult result = run_dorvex({t.src, t.idx});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "performing index diff...\ndone! found 1 changes:\n  +  f\n" + kLegend +
                            kNoTargetWarning + progress_output(1));
  EXPECT_EQ(read_file(t.idx + "/f"), record(t.src + "/f"));
  EXPECT_FALSE(exists(t.dst));
}

TEST(Run, MissingSourceRootFailsTheDiffAndChangesNothing) {
  Trees t;
  RunResult result = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(result.status, 20);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "performing index diff...\nFailed to generate index diff:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_FALSE(exists(t.idx));
  EXPECT_FALSE(exists(t.dst));
}

TEST(Run, SourceInsideTheIndexIsRefusedAndNothingIsRemoved) {
  Trees t;
  std::string inner = t.idx + "/data";
  write_file(inner + "/f", "precious");
  write_file(t.idx + "/old", "Len=1\n");
  Snapshot before = snapshot(t.idx);
  RunResult result = run_dorvex({inner, t.idx, t.dst});
  EXPECT_EQ(result.status, 20);
  EXPECT_EQ(result.err,
            "performing index diff...\nFailed to generate index diff:\n"
            "    the source lies inside the index\n");
  EXPECT_EQ(snapshot(t.idx), before);
}

TEST(Run, IndexFailureStopsTheApplyWithStatus30) {
  Trees t;
  chmod(t.dir.path().c_str(), 0755);
  write_file(t.src + "/f", "x");
  make_dir(t.idx, 0555);  // the unprivileged run cannot write into it
  RunOptions options;
  options.prefix = unprivileged_prefix();
  options.args = {t.src, t.idx};
  RunResult result = run(options);
  EXPECT_EQ(result.status, 30);
  EXPECT_EQ(result.err, "performing index diff...\ndone! found 1 changes:\n  +  f\n" + kLegend +
                            kNoTargetWarning + "0/1 [>" + std::string(73, ' ') + "]\n" +
                            "Failed to apply: Permission denied (os error 13)\n");
  EXPECT_FALSE(exists(t.idx + "/f"));
}

TEST(Run, NonUtf8NameIsListedWithReplacementAndCopiedUnderItsBytes) {
  Trees t;
  std::string name = "caf\xe9.txt";
  write_file(t.src + "/" + name, "bytes");
  make_dir(t.idx);
  make_dir(t.dst);
  RunResult result = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "performing index diff...\ndone! found 1 changes:\n  +  caf\xef\xbf\xbd.txt\n" +
                kLegend + progress_output(1));
  EXPECT_EQ(read_file(t.dst + "/" + name), "bytes");
  EXPECT_TRUE(exists(t.idx + "/" + name));
}

// A closed standard error, or one whose reader has gone (EPIPE), drops the
// texts; the run still applies everything.
TEST(Run, StandardErrorThatCannotBeWrittenDoesNotCutTheApplyShort) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken pipe" : "closed");
    Trees t;
    write_file(t.src + "/f", "x");
    RunOptions options;
    options.args = {t.src, t.idx, t.dst};
    options.close_stderr = !broken;
    options.broken_stderr = broken;
    RunResult result = run(options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(t.dst + "/f"), "x");
    EXPECT_EQ(read_file(t.idx + "/f"), record(t.src + "/f"));
  }
}

// ---------------------------------------------------------------------------
// One run at a time per index

const std::string kIndexInUse =
    "performing index diff...\nFailed to generate index diff:\n    the index is in use by another "
    "run\n";

// Run A holds its index from the diff to its exit; run B starts meanwhile.
// Indexes "idx" and "idx2" exist with their targets, "new" and "new2" do not
// yet; the source has a change for each.
struct TwoRuns {
  TempDir dir;
  std::string src = dir / "src";

  TwoRuns() {
    write_file(src + "/d/f.txt", "f\n");
    for (std::string index : {"idx", "idx2"}) {
      EXPECT_EQ(run_dorvex({src, dir / index, dir / (index + "-dst")}, "\n").status, 0);
    }
    write_file(src + "/new.txt", "new\n");
  }

  Snapshot snapshot_of(const std::string& name) {
    return exists(dir / name) ? snapshot(dir / name) : Snapshot{};
  }

  // Runs B on `b_index` at the point `at` of run A on `a_index`, which must
  // finish normally.
  RunResult run_b_during_a(const std::string& a_index, const std::string& b_index,
                           reliability::KillPlan at = {}) {
    RunResult b;
    at.signal = 0;
    auto run_b = [&] { b = run_dorvex({src, dir / b_index, dir / (b_index + "-dst")}, "\n"); };
    (at.kill_nr >= 0 ? at.at_kill : at.at_confirmation) = run_b;
    reliability::Supervised a =
        reliability::supervise({DORVEX_BIN, src, dir / a_index, dir / (a_index + "-dst")}, at);
    if (a.setup_failed) ADD_FAILURE() << "seccomp user notification is not available here";
    EXPECT_EQ(a.status, 0);
    return b;
  }

  void expect_converged(const std::string& index) {
    EXPECT_EQ(run_dorvex({src, dir / index, dir / (index + "-dst")}).err,
              "performing index diff...\ndone! found no changes.\n");
  }
};

// While A waits at its prompt: B on the same index is refused before it
// reads or changes anything; on another index it goes on, except that two
// first runs (their roots missing) in one directory exclude each other.
TEST(RunLock, ASecondRunOnTheSameIndexIsRefusedAtOnce) {
  struct Case {
    std::string a_index;
    std::string b_index;
    bool refused;
  };
  for (const Case& c :
       {Case{"idx", "idx", true}, Case{"new", "new", true}, Case{"idx", "idx2", false},
        Case{"new", "idx", false}, Case{"new", "new2", true}}) {
    SCOPED_TRACE("A on " + c.a_index + ", B on " + c.b_index);
    TwoRuns runs;
    Snapshot index_before = runs.snapshot_of(c.b_index);
    Snapshot target_before = runs.snapshot_of(c.b_index + "-dst");
    RunResult b = runs.run_b_during_a(c.a_index, c.b_index);
    if (c.refused) {
      EXPECT_EQ(b.err, kIndexInUse);
      EXPECT_EQ(b.status, 20);
      if (c.a_index != c.b_index) {
        EXPECT_EQ(runs.snapshot_of(c.b_index), index_before);
        EXPECT_EQ(runs.snapshot_of(c.b_index + "-dst"), target_before);
      }
    } else {
      EXPECT_EQ(b.status, 0) << b.err;
      EXPECT_TRUE(b.err.ends_with("]\n")) << b.err;
      runs.expect_converged(c.b_index);
    }
    runs.expect_converged(c.a_index);
  }
}

// A first run locks the directory the index goes in; once its apply has
// created the index root, it holds the root too, so a run started then on
// the same index is refused as well.
TEST(RunLock, AFirstRunHoldsTheIndexRootItCreated) {
  TwoRuns runs;
  // The target root, the index root, then the target's d: the root exists.
  RunResult b = runs.run_b_during_a("new", "new", {SYS_mkdirat, 3, {}});
  EXPECT_EQ(b.err, kIndexInUse);
  EXPECT_EQ(b.status, 20);
  runs.expect_converged("new");
}

}  // namespace
}  // namespace dorvex::test
