// The program makes the copies of a batch on worker threads ahead of each
// commit; the build that makes every copy in list order on one thread is
// the reference. Both must write the same bytes, end with the same status
// and leave the same trees, with warnings in the middle of a batch, names
// that only the apply's own thread can judge, few descriptors, and batches
// committed while the next goes ahead.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

struct Outcome {
  RunResult run;
  Snapshot target;
  Snapshot index;
};

// One tree whose changes give warnings among many plain copies, in one
// batch: a source that is a pipe, a dangling link, a file only root can
// read, a directory whose target is a file (every copy below it warns), a
// leftover at a temporary name, a real file named like one, and names too
// long for a temporary name of their own.
class ParallelCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int d = 0; d < 4; ++d) {
      for (int f = 0; f < 40; ++f) {
        std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f);
        write_file(src + "/" + name, std::string(100 + 37 * f, static_cast<char>('a' + d)));
      }
    }
    make_fifo(src + "/d1/pipe");
    make_symlink("nowhere", src + "/d2/dangling");
    write_file(src + "/d2/unreadable", "secret", 0000);
    write_file(src + "/blocked/x", "x");
    write_file(src + "/blocked/y", "y");
    write_file(src + "/d3/.dorvex-f1.tmp", "a real file named like a temporary one");
    std::string long_name(250, 'l');
    write_file(src + "/d3/" + long_name, "long");
    write_file(src + "/d3/" + long_name.substr(0, 249) + "m", "longer");
    // What the target and index hold before the run.
    write_file(base_dst + "/blocked", "a file where the directory goes");
    write_file(base_dst + "/d0/.dorvex-f3.tmp", "torn by a kill");
    write_file(base_dst + "/d0/f5", "older copy");
    write_file(base_dst + "/d0/f7", "older copy");
    write_file(base_dst + "/d0/.dorvex-f7.tmp", "torn by a kill");
    make_dir(base_idx);
  }

  Outcome run_with(const std::string& program) {
    std::string idx = dir / ("idx-" + std::to_string(runs_)),
                dst = dir / ("dst-" + std::to_string(runs_));
    ++runs_;
    copy_tree(base_idx, idx);
    copy_tree(base_dst, dst);
    RunOptions options;
    options.program = program;
    options.args = {src, idx, dst};
    options.stdin_bytes = "\n";
    if (descriptor_limit) {
      rlim_t limit = descriptor_limit;
      options.before_exec = [limit] {
        struct rlimit few = {limit, limit};
        return setrlimit(RLIMIT_NOFILE, &few) == 0;
      };
    }
    Outcome outcome{run(options), snapshot(dst), snapshot(idx)};
    // The same bytes whatever the run's own paths were.
    replace_all(outcome.run.err, idx, "IDX");
    replace_all(outcome.run.err, dst, "DST");
    return outcome;
  }

  void expect_same_as_serial(const std::string& program = DORVEX_BIN,
                             const std::string& reference = DORVEX_SERIAL_COPIES_BIN) {
    Outcome serial = run_with(reference);
    Outcome parallel = run_with(program);
    EXPECT_EQ(parallel.run.status, serial.run.status);
    EXPECT_EQ(parallel.run.signal, 0);
    EXPECT_EQ(parallel.run.err, serial.run.err);
    EXPECT_TRUE(parallel.target == serial.target);
    EXPECT_TRUE(parallel.index == serial.index);
  }

  static void copy_tree(const std::string& from, const std::string& to) {
    RunOptions options;
    options.program = "/bin/cp";
    options.args = {"-a", from, to};
    ASSERT_EQ(run(options).status, 0);
  }

  static void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }

  TempDir dir;
  const std::string src = dir / "src";
  const std::string base_idx = dir / "base-idx";
  const std::string base_dst = dir / "base-dst";
  rlim_t descriptor_limit = 0;
  int runs_ = 0;
};

TEST_F(ParallelCopies, WarningsAndTemporaryNamesReadAndEndAsTheSerialApply) {
  Outcome serial = run_with(DORVEX_SERIAL_COPIES_BIN);
  ASSERT_EQ(serial.run.status, 0) << serial.run.err;
  ASSERT_NE(serial.run.err.find("[warn] couldn't copy file from"), std::string::npos);
  EXPECT_EQ(serial.target.count("d0/.dorvex-f3.tmp"), 0u) << "the leftover was removed";
  EXPECT_EQ(serial.target.count("d0/.dorvex-f7.tmp"), 0u) << "the leftover was taken over";
  EXPECT_EQ(serial.target.count("d3/.dorvex-f1.tmp"), 1u) << "the real file was copied";
  expect_same_as_serial();
}

// In batches of 16 changes, each batch's copies go ahead while the batch
// before has its index steps written.
TEST_F(ParallelCopies, InSmallBatchesReadAndEndAsTheSerialApply) {
  expect_same_as_serial(DORVEX_SMALL_BATCHES_BIN, DORVEX_SMALL_SERIAL_BATCHES_BIN);
}

// Below the descriptors copies need, none go ahead; above it, the jobs in
// flight leave the apply its own. Either way the run is the serial one.
TEST_F(ParallelCopies, FewDescriptorsGiveTheSerialOutcome) {
  for (rlim_t limit : {rlim_t{32}, rlim_t{300}}) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    descriptor_limit = limit;
    expect_same_as_serial();
  }
}

}  // namespace
}  // namespace dorvex::test
