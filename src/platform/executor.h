// Jobs run on a bounded pool of threads, started at the first job, with at
// most so many queued or running at once; where no thread can be had, each
// job runs at once on the thread that hands it over. `JobsInOrder` keeps
// each job, with its outcome, under its number in the order given, until
// the caller takes them. Knows nothing of what the jobs do.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "worker_pool.h"

namespace dorvex {

class Executor {
 public:
  // At most `threads` threads (0: every job runs where it is handed over)
  // and `most_in_flight` jobs queued or running.
  Executor(unsigned threads, size_t most_in_flight);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // False once it is known that jobs run where they are handed over: no
  // threads were asked for, or none could be started.
  bool may_use_threads() const { return threads_ > 0; }
  // Starts the threads the first time; whether jobs run on them.
  bool has_threads();

  // Runs `job` on a thread, first waiting while `most_in_flight` jobs are
  // queued or running; where no thread can be had, here and now.
  void run(std::function<void()> job);
  // Until every job is done; what the jobs wrote is then seen here.
  void wait();

 private:
  unsigned threads_;
  size_t most_in_flight_;
  std::unique_ptr<WorkerPool> pool_;
};

// `Job` holds what its run needs and what it finds; the caller reads it,
// by its number, once `wait` returned.
template <class Job>
class JobsInOrder {
 public:
  JobsInOrder(unsigned threads, size_t most_in_flight) : executor_(threads, most_in_flight) {}

  bool may_use_threads() const { return executor_.may_use_threads(); }
  bool has_threads() { return executor_.has_threads(); }
  bool empty() const { return jobs_.empty(); }

  // Hands `job` to `run`, on a thread or here (see `Executor::run`); its
  // number, counted from the last `clear`.
  size_t submit(Job job, void (*run)(Job&)) {
    size_t number = jobs_.size();
    Job& placed = jobs_.emplace_back(std::move(job));
    executor_.run([&placed, run] { run(placed); });
    return number;
  }
  // Until every job is done; then each may be read.
  void wait() { executor_.wait(); }
  Job& operator[](size_t number) { return jobs_[number]; }
  const Job& operator[](size_t number) const { return jobs_[number]; }
  // After `wait`, once every outcome was taken.
  void clear() { jobs_.clear(); }

 private:
  std::deque<Job> jobs_;  // stable addresses for the threads
  // Last, so that its threads are joined before the jobs they may touch go.
  Executor executor_;
};

}  // namespace dorvex
