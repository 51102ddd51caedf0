// Crash consistency: a backup killed with SIGKILL at any point of the apply
// never leaves an index record that vouches for a target file it does not
// match, and the next runs bring the trees in line without a warning: also
// after a kill between a target removal and its index removal, whose rerun
// finds nothing left at the target path (done) or the entry of the other
// kind the source now has (taken too).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/worker_pool.h"
#include "reliability/killer.h"
#include "reliability/syscalls.h"
#include "reliability/trees.h"
#include "support/apply_texts.h"
#include "support/harness.h"
#include "support/tree.h"

namespace dorvex::reliability {
namespace {

bool long_tests() {
  const char* value = std::getenv("DORVEX_LONG_TESTS");
  return value && *value && std::string(value) != "0";
}

struct Figures {
  int tried = 0;
  int killed = 0;
  int converged = 0;
};

Figures& totals() {
  static Figures figures;
  return figures;
}

// Failures recorded so far in the running test; a trial compares counts, so
// one bad trial does not cut the ones after it short.
int failures_so_far() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// The temporary files of dorvex in `root`: ".dorvex-*.tmp" where the source
// has no entry of that name (the generated trees have none).
std::vector<std::string> temporary_files(const std::string& root, const std::string& src) {
  std::vector<std::string> out;
  for (const Entry& entry : walk(root)) {
    size_t slash = entry.rel.rfind('/');
    std::string name = slash == std::string::npos ? entry.rel : entry.rel.substr(slash + 1);
    if (name.starts_with(".dorvex-") && name.ends_with(".tmp") &&
        !test::exists(join(src, entry.rel))) {
      out.push_back(entry.rel);
    }
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class CrashTest : public ::testing::Test {
 protected:
  test::TempDir work;
  std::string src = work / "src";
  std::string idx = work / "idx";
  std::string dst = work / "dst";
  std::string base_idx = work / "base-idx";
  std::string base_dst = work / "base-dst";

  void reset_trees() {
    copy_tree(base_idx, idx);
    copy_tree(base_dst, dst);
  }

  void expect_invariant(const char* when) {
    std::vector<std::string> problems = invariant_violations(src, idx, dst);
    EXPECT_TRUE(problems.empty()) << when << ": the index vouches for wrong copies:\n"
                                  << describe(problems);
  }

  // Runs until a run finds no changes; every run ends with status 0 and
  // without a warning.
  void converge() {
    int failures = failures_so_far();
    for (int round = 0; round < 4; ++round) {
      test::RunResult run = backup(src, idx, dst);
      EXPECT_FALSE(run.timed_out);
      expect_invariant("after a rerun");
      if (round == 0) {
        EXPECT_EQ(temporary_files(dst, src), std::vector<std::string>{})
            << "temporary files left after the rerun";
      }
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(count_of(run.err, "[warn]"), 0u) << run.err;
      if (run.status == 0 && run.err == kNoChanges) return;
      if (failures_so_far() > failures) return;
    }
    ADD_FAILURE() << "no convergence after four runs";
  }

  void trial(const KillPlan& plan, const std::string& what) {
    SCOPED_TRACE(what);
    reset_trees();
    Supervised killed = supervise({DORVEX_BIN, src, idx, dst}, plan);
    if (killed.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
    ASSERT_FALSE(killed.timed_out);
    after_kill(killed.killed);
  }

  // The same kill made by strace: inject=NAME:signal=KILL:when=K.
  void strace_trial(const std::string& name, size_t ordinal) {
    SCOPED_TRACE("strace killed on entry to " + name + " #" + std::to_string(ordinal));
    reset_trees();
    // strace counts per thread: the walk runs on the one thread, taking the
    // same calls as on the threaded engine of the reference run.
    std::vector<std::string> prefix = kStraceBase;
    prefix.insert(prefix.end(),
                  {"-o", "/dev/null", "-e", "trace=" + name + kRefusedCalls, "-e",
                   "inject=" + name + ":signal=KILL:when=" + std::to_string(ordinal)});
    test::RunResult killed = backup(src, idx, dst, prefix);
    ASSERT_FALSE(killed.timed_out);
    after_kill(killed.signal == SIGKILL || killed.status == 128 + SIGKILL);
  }

  void after_kill(bool was_killed) {
    int failures = failures_so_far();
    Figures& figures = totals();
    ++figures.tried;
    if (was_killed) ++figures.killed;
    expect_invariant("after the kill");
    converge();
    std::vector<std::string> problems = mirror_differences(src, idx, dst);
    EXPECT_TRUE(problems.empty()) << "trees differ after convergence:\n" << describe(problems);
    if (problems.empty() && failures_so_far() == failures) ++figures.converged;
  }

  // The reference run on the same trees: the calls after the confirmation
  // was read, and the listing it printed.
  struct Reference {
    std::vector<SeenCall> apply;
    std::string err;
  };

  // With `one_thread`, threads are refused as the strace runs refuse them:
  // the apply then makes the calls those runs count.
  Reference reference_run(bool named_temporaries = false, bool one_thread = false) {
    reset_trees();
    Reference reference;
    std::string err_path = work / "reference.err";
    KillPlan plan;
    plan.refuse_unnamed_files = named_temporaries;
    if (one_thread) {
      plan.before_exec = [] {
        test::refuse_syscall(SYS_clone3, ENOSYS);
        test::refuse_syscall(SYS_clone, EAGAIN);
      };
    }
    Supervised run = supervise({DORVEX_BIN, src, idx, dst}, plan, err_path);
    EXPECT_EQ(run.status, 0);
    reference.err = slurp(err_path);
    size_t confirm = run.calls.size();
    for (size_t i = 0; i < run.calls.size(); ++i) {
      if (run.calls[i].nr == SYS_read && run.calls[i].arg0 == 0) {
        confirm = i + 1;
        break;
      }
    }
    EXPECT_LT(confirm, run.calls.size()) << "no confirmation read among the calls";
    reference.apply.assign(run.calls.begin() + static_cast<std::ptrdiff_t>(confirm),
                           run.calls.end());
    return reference;
  }

  // Nothing a run does may touch the source.
  void TearDown() override {
    if (!source_before.empty()) {
      EXPECT_TRUE(test::snapshot(src) == source_before) << "the source changed";
    }
  }
  test::Snapshot source_before;

  // Kill points spread evenly, each with a random offset, over the apply.
  void run_spread(int count, uint64_t seed) {
    Reference reference = reference_run();
    const std::vector<SeenCall>& apply = reference.apply;
    ASSERT_FALSE(apply.empty());
    std::cout << "[ figures  ] the apply makes " << apply.size() << " file-system calls\n";
    Rng rng(seed);
    double step = static_cast<double>(apply.size()) / count;
    for (int i = 0; i < count; ++i) {
      double offset = static_cast<double>(rng.below(1000)) / 1000.0;
      size_t at = std::min(static_cast<size_t>(step * (i + offset)), apply.size() - 1);
      const SeenCall& point = apply[at];
      trial({point.nr, point.ordinal, {}, {}},
            "killed on entry to " + call_name(point.nr) + " #" + std::to_string(point.ordinal));
      if (HasFatalFailure()) return;
    }
  }

  static void TearDownTestSuite() {
    const Figures& f = totals();
    std::cout << "[ figures  ] kill points tried " << f.tried << ", killed " << f.killed
              << ", converged with nothing lost " << f.converged << "\n";
  }
};

// Generation one into an empty index and target: every kill lands in
// directory creation, copies or index writes.
class FirstBackupCrash : public CrashTest {
 protected:
  void SetUp() override {
    generate_tree(src, TreeShape{}, 11);
    source_before = test::snapshot(src);
  }
};

// Generation two over a finished backup of generation one: edits,
// deletions, whole subtrees gone and kinds swapped.
class SecondGenerationCrash : public CrashTest {
 protected:
  void SetUp() override {
    generate_tree(src, TreeShape{}, 23);
    test::RunResult first = backup(src, base_idx, base_dst);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(mirror_differences(src, base_idx, base_dst).empty());
    mutate_tree(src, 24);
    source_before = test::snapshot(src);
  }

  // Paths the change listing of a run removes, split by marker.
  std::vector<std::string> listed(const std::string& err, const std::string& marker) {
    std::vector<std::string> out;
    for (size_t pos = err.find("\n" + marker); pos != std::string::npos;
         pos = err.find("\n" + marker, pos + 1)) {
      size_t start = pos + 1 + marker.size();
      out.push_back(err.substr(start, err.find('\n', start) - start));
    }
    return out;
  }

  // One removal of each shape: plain, and with a new entry of the other
  // kind at the same path.
  std::vector<std::string> removal_samples(const std::string& listing) {
    std::vector<std::string> picks;
    for (const char* marker : {"  -  ", " [-] "}) {
      bool plain = false, swapped = false;
      for (const std::string& rel : listed(listing, marker)) {
        bool replaced = test::exists(join(src, rel));
        if (replaced ? swapped : plain) continue;
        (replaced ? swapped : plain) = true;
        picks.push_back(rel);
      }
    }
    return picks;
  }
};

TEST_F(FirstBackupCrash, KilledAnywhereLosesNothing) {
  run_spread(long_tests() ? 150 : 10, 1);
}

TEST_F(SecondGenerationCrash, KilledAnywhereLosesNothing) {
  run_spread(long_tests() ? 150 : 10, 2);
}

// A small tree of both generations, killed on entry to every file-system
// call of the apply in turn (every third one in CI): every state a kill can
// leave is visited.
class SmallTreeCrash : public SecondGenerationCrash {
 protected:
  void SetUp() override {
    generate_tree(src, TreeShape{8, 60, 4, 3}, 31);
    test::RunResult first = backup(src, base_idx, base_dst);
    ASSERT_EQ(first.status, 0) << first.err;
    mutate_tree(src, 32);
    source_before = test::snapshot(src);
  }
};

TEST_F(SmallTreeCrash, KilledAtEveryCallLosesNothing) {
  Reference reference = reference_run();
  size_t stride = long_tests() ? 1 : 3;
  std::cout << "[ figures  ] the apply makes " << reference.apply.size()
            << " file-system calls; killing at every " << stride << "\n";
  for (size_t i = 0; i < reference.apply.size(); i += stride) {
    const SeenCall& point = reference.apply[i];
    trial({point.nr, point.ordinal, {}, {}},
          "killed on entry to " + call_name(point.nr) + " #" + std::to_string(point.ordinal));
    if (HasFatalFailure()) return;
  }
}

// strace's own kill, on the calls the supervisor counts the same way.
TEST_F(SmallTreeCrash, KilledByStraceLosesNothing) {
  if (!test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  Reference reference = reference_run(false, true);
  Figures before = totals();
  const std::vector<SeenCall>& apply = reference.apply;
  size_t step = std::max<size_t>(1, apply.size() / 12);
  for (size_t i = step / 2; i < apply.size(); i += step) {
    // Not a write: stderr is flushed when due by the clock, so how many
    // writes come before (or at all) differs from run to run.
    size_t at = i;
    while (at < apply.size() && apply[at].nr == SYS_write) ++at;
    if (at == apply.size()) break;
    strace_trial(call_name(apply[at].nr), apply[at].ordinal);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(totals().killed - before.killed, totals().tried - before.tried)
      << "a strace kill did not land";
}

// The kills after the target entry is gone and before the index entry goes,
// among them paths whose kind changed: the rerun converges without a word.
TEST_F(SecondGenerationCrash, KilledBetweenTargetAndIndexRemoval) {
  Reference reference = reference_run();
  std::vector<std::string> picks = removal_samples(reference.err);
  EXPECT_GE(picks.size(), 3u) << "the mutation made too few removals:\n" << reference.err;
  for (const std::string& rel : picks) {
    trial({-1, 0, join(idx, rel), {}}, "killed before removing the index entry of " + rel);
    if (HasFatalFailure()) return;
  }
}

// A kill between the link under the temporary name and the rename over the
// older copy leaves the temporary file; the rerun that copies the file
// again takes that name over, so nothing is left.
TEST_F(SecondGenerationCrash, KilledBeforeRenameLeavesNoTemporaryFile) {
  Reference reference = reference_run();
  auto rename = std::find_if(reference.apply.begin(), reference.apply.end(), [](const SeenCall& c) {
    return c.nr == SYS_rename || c.nr == SYS_renameat || c.nr == SYS_renameat2;
  });
  ASSERT_NE(rename, reference.apply.end()) << "no copy replaced an older one";
  reset_trees();
  Supervised killed = supervise({DORVEX_BIN, src, idx, dst}, {rename->nr, rename->ordinal, {}, {}});
  ASSERT_TRUE(killed.killed);
  // Copies in flight on several workers may each be at that step.
  EXPECT_GE(temporary_files(dst, src).size(), 1u) << "the kill left no temporary file";
  after_kill(true);
}

// Where unnamed files cannot be made, every copy writes a named temporary
// file from its first byte: a kill anywhere in it leaves that file, torn.
TEST_F(SmallTreeCrash, KilledAtEveryCallThroughNamedTemporaryFilesLeavesNone) {
  Reference reference = reference_run(true);
  size_t stride = long_tests() ? 1 : 3;
  for (size_t i = 0; i < reference.apply.size(); i += stride) {
    const SeenCall& point = reference.apply[i];
    KillPlan plan{point.nr, point.ordinal, {}};
    plan.refuse_unnamed_files = true;
    trial(plan, "killed on entry to " + call_name(point.nr) + " #" + std::to_string(point.ordinal));
    if (HasFatalFailure()) return;
  }
}

// A stop signal (SIGINT, SIGTERM, SIGHUP) during the apply removes the
// temporary file being written and ends the run as the signal does; at the
// prompt it declines, touching nothing.
class StopSignal : public CrashTest {
 protected:
  void SetUp() override {
    Rng rng(41);
    test::write_file(src + "/changed.bin", rng.bytes(100000));
    test::write_file(src + "/keep.txt", "keep\n");
    test::RunResult first = backup(src, base_idx, base_dst);
    ASSERT_EQ(first.status, 0) << first.err;
    test::write_file(src + "/changed.bin", rng.bytes(3 << 20));
    test::set_mtime(src + "/changed.bin", kSecondAge);
    test::write_file(src + "/new.bin", rng.bytes(3 << 20));
    source_before = test::snapshot(src);
  }

  // Signals the run on entry to `point`, where a temporary file must exist.
  Supervised signal_at(const SeenCall& point, int signal, bool named) {
    KillPlan plan{point.nr, point.ordinal, {}};
    plan.signal = signal;
    plan.refuse_unnamed_files = named;
    plan.at_kill = [&] {
      EXPECT_GE(temporary_files(dst, src).size(), 1u) << "no temporary file at the signal";
    };
    reset_trees();
    return supervise({DORVEX_BIN, src, idx, dst}, plan);
  }
};

TEST_F(StopSignal, DuringACopyRemovesItsTemporaryFile) {
  struct Case {
    int signal;
    bool named;  // a named temporary file from the first byte, else the link step's
  };
  for (Case c : {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGINT, false},
                 Case{SIGTERM, false}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.named ? ", named" : ", link step"));
    Reference reference = reference_run(c.named);
    auto during =
        std::find_if(reference.apply.begin(), reference.apply.end(), [&](const SeenCall& call) {
          return c.named ? call.nr == SYS_copy_file_range
                         : call.nr == SYS_renameat || call.nr == SYS_renameat2;
        });
    ASSERT_NE(during, reference.apply.end());
    Supervised run = signal_at(*during, c.signal, c.named);
    if (run.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
    EXPECT_EQ(run.signal, c.signal) << "exit status " << run.status;
    EXPECT_EQ(temporary_files(dst, src), std::vector<std::string>{});
    expect_invariant("after the signal");
    converge();
    EXPECT_EQ(mirror_differences(src, idx, dst), std::vector<std::string>{});
  }
}

// Many large copies through named temporary files at once: a stop signal
// while several are in flight removes every one of them. The signal comes
// on entry to a rename, a copy complete, while the others were copying;
// one rename after another until several files are seen at the signal.
TEST_F(StopSignal, DuringSeveralCopiesRemovesEveryTemporaryFile) {
  if (available_cores() < 2) GTEST_SKIP() << "one core here: one copy worker";
  Rng rng(43);
  for (int i = 0; i < 8; ++i)
    test::write_file(src + "/big" + std::to_string(i), rng.bytes(4 << 20));
  source_before = test::snapshot(src);
  Reference reference = reference_run(true);
  std::vector<SeenCall> renames;
  for (const SeenCall& call : reference.apply) {
    if (call.nr == SYS_rename || call.nr == SYS_renameat || call.nr == SYS_renameat2)
      renames.push_back(call);
  }
  ASSERT_FALSE(renames.empty());
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    size_t most_in_flight = 0;
    for (size_t i = 0; i < renames.size() && most_in_flight < 2; ++i) {
      KillPlan plan{renames[i].nr, renames[i].ordinal, {}};
      plan.signal = signal;
      plan.refuse_unnamed_files = true;
      size_t in_flight = 0;
      plan.at_kill = [&] { in_flight = temporary_files(dst, src).size(); };
      reset_trees();
      Supervised run = supervise({DORVEX_BIN, src, idx, dst}, plan);
      if (run.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
      most_in_flight = std::max(most_in_flight, in_flight);
      EXPECT_EQ(run.signal, signal) << "exit status " << run.status;
      EXPECT_EQ(temporary_files(dst, src), std::vector<std::string>{});
      expect_invariant("after the signal");
    }
    std::cout << "[ figures  ] temporary files at the signal: " << most_in_flight << "\n";
    EXPECT_GE(most_in_flight, 2u) << "the copies were never in flight together";
  }
}

// A run started with SIGHUP ignored (nohup) keeps it ignored and finishes.
TEST_F(StopSignal, AnIgnoredHangupStaysIgnored) {
  Reference reference = reference_run(true);
  auto copy = std::find_if(reference.apply.begin(), reference.apply.end(),
                           [](const SeenCall& call) { return call.nr == SYS_copy_file_range; });
  ASSERT_NE(copy, reference.apply.end());
  KillPlan plan{copy->nr, copy->ordinal, {}};
  plan.signal = SIGHUP;
  plan.refuse_unnamed_files = true;
  plan.before_exec = [] { signal(SIGHUP, SIG_IGN); };
  reset_trees();
  Supervised run = supervise({DORVEX_BIN, src, idx, dst}, plan);
  if (run.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(mirror_differences(src, idx, dst), std::vector<std::string>{});
}

TEST_F(StopSignal, AtThePromptDeclinesTouchingNothing) {
  KillPlan plan;
  plan.kill_at_confirmation = true;
  plan.signal = SIGINT;
  reset_trees();
  test::Snapshot index_before = test::snapshot(idx), target_before = test::snapshot(dst);
  Supervised run = supervise({DORVEX_BIN, src, idx, dst}, plan);
  if (run.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_EQ(test::snapshot(idx), index_before);
  EXPECT_EQ(test::snapshot(dst), target_before);
}

}  // namespace
}  // namespace dorvex::reliability
