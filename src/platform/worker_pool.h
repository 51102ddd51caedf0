// A fixed set of threads that run tasks in the order they were given. Knows
// nothing of what the tasks do.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "thread_safety.h"

namespace dorvex {

// The cores this process may run on (a CPU set or a container may hold
// fewer than the machine has).
unsigned available_cores();

// Starts up to `count` threads running `main(arg)`, appended to `started`,
// stopping at the first that cannot be made. Every signal is blocked on
// them, so handlers run on the threads that were already there.
void start_threads_blocking_signals(unsigned count, void* (*main)(void*), void* arg,
                                    std::vector<pthread_t>& started);

class WorkerPool {
 public:
  // Null when not one thread could be started. Every signal is blocked on
  // the workers, so handlers run on the threads that were already there.
  static std::unique_ptr<WorkerPool> start(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  void submit(std::function<void()> task) EXCLUDES(mutex_);
  // Until at most `most` tasks are queued or running.
  void wait_until_at_most(size_t most) EXCLUDES(mutex_);
  // Until every task given is done; what the tasks wrote is then seen here.
  void wait_for_all() { wait_until_at_most(0); }

 private:
  WorkerPool() = default;
  static void* worker_main(void* pool);
  void work() EXCLUDES(mutex_);

  std::vector<pthread_t> threads_;
  Mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  size_t unfinished_ GUARDED_BY(mutex_) = 0;  // queued or running
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace dorvex
