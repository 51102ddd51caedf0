// A word that threads sleep on until it changes, and waking any number of
// them with one system call (a futex), where a condition variable takes
// one call per thread woken.
#pragma once

#include <atomic>
#include <cstdint>

namespace dorvex {

class WakeWord {
 public:
  // The value to sleep on; read it before looking for the work, so that a
  // change after the look keeps the sleep from starting.
  uint32_t seen() const { return word_.load(std::memory_order_acquire); }
  // Something to wake for is there: a sleep on an older value returns.
  void change() { word_.fetch_add(1); }
  // Sleeps while the word is still `seen`; may return early for no reason.
  void sleep(uint32_t seen);
  // Wakes up to `count` sleepers; no system call when none sleeps.
  void wake(unsigned count);
  void wake_all();

 private:
  // A sleeper is counted before it sleeps, and the word changed before a
  // waker looks at the count (both in one total order): either the waker
  // sees the sleeper, or the sleep sees the changed word and returns.
  std::atomic<uint32_t> word_ = 0;
  std::atomic<uint32_t> sleepers_ = 0;
};

}  // namespace dorvex
