// Clang's thread-safety analysis (-Wthread-safety): which lock or which
// thread's role guards a piece of shared state, checked at compile time.
// Under other compilers the annotations expand to nothing.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DORVEX_TSA(x) __attribute__((x))
#else
#define DORVEX_TSA(x)
#endif

#define CAPABILITY(kind) DORVEX_TSA(capability(kind))
#define SCOPED_CAPABILITY DORVEX_TSA(scoped_lockable)
#define GUARDED_BY(c) DORVEX_TSA(guarded_by(c))
#define PT_GUARDED_BY(c) DORVEX_TSA(pt_guarded_by(c))
#define REQUIRES(...) DORVEX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DORVEX_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DORVEX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DORVEX_TSA(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(c) DORVEX_TSA(assert_capability(c))
#define RETURN_CAPABILITY(c) DORVEX_TSA(lock_returned(c))
#define NO_THREAD_SAFETY_ANALYSIS DORVEX_TSA(no_thread_safety_analysis)

namespace dorvex {

// One step of a spin-wait: tells the core that this thread only waits, so
// its sibling runs on and the wait ends sooner once the word changes.
inline void relax_cpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// std::mutex, as a capability the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. Waiting on a condition variable releases it
// meanwhile and holds it again on return; write the condition as a loop
// around wait() so the analysis sees it read under the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  // A lock held for a few steps is mostly free again within a microsecond:
  // a short spin first spares the sleep and the wake-up.
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_, std::defer_lock) {
    spin_then_lock();
  }
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { spin_then_lock(); }

 private:
  void spin_then_lock() {
    for (int n = 0; n < 100; ++n) {
      if (lock_.try_lock()) return;
      relax_cpu();
    }
    lock_.lock();
  }

  std::unique_lock<std::mutex> lock_;
};

// A role one thread plays for a stretch of the run ("the apply's thread",
// "the indexer"): state only that thread may touch is GUARDED_BY its role,
// and the code that runs as that thread says so with `acting()` first.
class CAPABILITY("role") ThreadRole {
 public:
  void acting() const ASSERT_CAPABILITY(this) {}
};

}  // namespace dorvex
