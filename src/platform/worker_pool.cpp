/*
 * Runs tasks on a fixed set of threads fed from one locked queue. `submit` counts a task as
 * unfinished and wakes a worker, which runs it unlocked and then lowers the count that
 * `wait_until_at_most` watches. Destruction lets the workers empty the queue before joining them.
 */
#include "worker_pool.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>

namespace dorvex {

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

void start_threads_blocking_signals(unsigned count, void* (*main)(void*), void* arg,
                                    std::vector<pthread_t>& started) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, 256 * 1024);
  sigset_t all, saved;
  sigfillset(&all);
  // New threads inherit this mask, so there is no moment in which a worker could take a signal.
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  for (unsigned n = 0; n < count; ++n) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, main, arg) != 0) break;
    started.push_back(thread);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  pthread_attr_destroy(&attr);
}

std::unique_ptr<WorkerPool> WorkerPool::start(unsigned threads) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  start_threads_blocking_signals(threads, worker_main, pool.get(), pool->threads_);
  if (pool->threads_.empty()) return nullptr;
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mutex_);
    // Set under the lock, so no worker can check the flag, miss the change and sleep through the
    // notification.
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
}

void WorkerPool::submit(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(task));
    ++unfinished_;
  }
  work_ready_.notify_one();
}

void WorkerPool::wait_until_at_most(size_t most) {
  MutexLock lock(mutex_);
  while (unfinished_ > most) lock.wait(work_done_);
}

void* WorkerPool::worker_main(void* pool) {
  static_cast<WorkerPool*>(pool)->work();
  return nullptr;
}

void WorkerPool::work() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) lock.wait(work_ready_);
    if (queue_.empty()) return;  // stopping, and nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Others can submit and take tasks meanwhile; this one stays in `unfinished_` until it
    // returns.
    lock.unlock();
    task();
    lock.lock();
    --unfinished_;
    work_done_.notify_all();
  }
}

}  // namespace dorvex
