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
  void change() { word_.fetch_add(1, std::memory_order_release); }
  // Sleeps while the word is still `seen`; may return early for no reason.
  void sleep(uint32_t seen);
  // Wakes up to `count` sleepers.
  void wake(unsigned count);
  void wake_all();

 private:
  std::atomic<uint32_t> word_ = 0;
};

}  // namespace dorvex
