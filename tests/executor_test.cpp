// Jobs on a bounded pool: outcomes under their numbers in the order given,
// whatever order they finish in; no more in flight than the cap; and where
// no thread can be had, each job done at once by the thread handing it over.
#include "platform/executor.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "support/child.h"
#include "support/seccomp.h"

namespace dorvex {
namespace {

struct Square {
  int input = 0;
  int output = -1;
  std::latch* wait_for = nullptr;
  std::latch* count_down = nullptr;
};

void square(Square& job) {
  if (job.wait_for) job.wait_for->wait();
  job.output = job.input * job.input;
  if (job.count_down) job.count_down->count_down();
}

TEST(Executor, OutcomesKeepTheOrderGivenWhateverOrderTheyFinishIn) {
  JobsInOrder<Square> jobs(4, 64);
  // The first job finishes only after the second: outcomes kept in the
  // order they finish in would swap them.
  std::latch second_done(1);
  EXPECT_EQ(jobs.submit({0, -1, &second_done, nullptr}, square), 0u);
  EXPECT_EQ(jobs.submit({1, -1, nullptr, &second_done}, square), 1u);
  for (int n = 2; n < 100; ++n) EXPECT_EQ(jobs.submit({n}, square), static_cast<size_t>(n));
  jobs.wait();
  for (int n = 0; n < 100; ++n) EXPECT_EQ(jobs[n].output, n * n) << n;
  // Numbers count from the last clear.
  jobs.clear();
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(jobs.submit({7}, square), 0u);
  jobs.wait();
  EXPECT_EQ(jobs[0].output, 49);
}

TEST(Executor, NoMoreJobsInFlightThanItsCap) {
  constexpr size_t kCap = 3;
  std::atomic<int> running = 0, most = 0;
  Executor executor(8, kCap);
  ASSERT_TRUE(executor.has_threads());
  for (int n = 0; n < 60; ++n) {
    executor.run([&] {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
    });
  }
  executor.wait();
  EXPECT_LE(most.load(), static_cast<int>(kCap));
  EXPECT_GE(most.load(), 1);
}

TEST(Executor, AFailedJobKeepsItsOwnOutcomeAndTheOthersGoOn) {
  struct Write {
    int fails_with = 0;
    Status outcome;
  };
  JobsInOrder<Write> jobs(2, 4);
  for (int error : {0, EIO, 0, ENOSPC, 0}) {
    jobs.submit({error, {}}, [](Write& job) {
      if (job.fails_with != 0) job.outcome = IoError::from_errno(job.fails_with);
    });
  }
  jobs.wait();
  std::vector<int> codes;
  for (size_t n = 0; n < 5; ++n)
    codes.push_back(jobs[n].outcome.ok() ? 0 : jobs[n].outcome.error().code());
  EXPECT_EQ(codes, (std::vector<int>{0, EIO, 0, ENOSPC, 0}));
}

// Each job done before `submit` returns, on the caller's own thread.
std::string inline_outcomes(unsigned threads) {
  JobsInOrder<Square> jobs(threads, 4);
  if (jobs.has_threads()) return "threads were started";
  if (jobs.may_use_threads()) return "still counts on threads";
  std::thread::id caller = std::this_thread::get_id();
  bool on_caller = true;
  for (int n = 1; n <= 3; ++n) {
    size_t number = jobs.submit({n}, square);
    if (jobs[number].output != n * n) return "job " + std::to_string(n) + " not done at once";
  }
  Executor plain(threads, 1);
  plain.run([&] { on_caller = std::this_thread::get_id() == caller; });
  return on_caller ? "" : "ran on another thread";
}

TEST(Executor, WithoutThreadsEachJobRunsAtOnceWhereItIsHandedOver) {
  EXPECT_EQ(inline_outcomes(0), "");
  // Threads asked for, but the system refuses every one.
  test::ChildResult refused = test::in_child([] {
    if (!test::refuse_syscall(SYS_clone3, ENOSYS) || !test::refuse_syscall(SYS_clone, EAGAIN)) {
      return std::string("no seccomp filter");
    }
    return inline_outcomes(4);
  });
  if (refused.output == "no seccomp filter") GTEST_SKIP() << refused.output;
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.output, "");
}

}  // namespace
}  // namespace dorvex
