/*
 * Starts its pool lazily and falls back to running jobs on the calling thread.
 */
#include "executor.h"

#include <algorithm>

namespace dorvex {

Executor::Executor(unsigned threads, size_t most_in_flight)
    : threads_(threads), most_in_flight_(std::max<size_t>(most_in_flight, 1)) {}

bool Executor::has_threads() {
  if (!pool_ && threads_ > 0) {
    pool_ = WorkerPool::start(threads_);
    // Remembers the failure, so no later job tries again.
    if (!pool_) threads_ = 0;
  }
  return pool_ != nullptr;
}

void Executor::run(std::function<void()> job) {
  if (!has_threads()) {
    job();
    return;
  }
  // Leaves room for this job; the constructor's minimum of 1 prevents wrapping.
  pool_->wait_until_at_most(most_in_flight_ - 1);
  pool_->submit(std::move(job));
}

void Executor::wait() {
  if (pool_) pool_->wait_for_all();
}

}  // namespace dorvex
