/*
 * Puts threads to sleep on a word through the futex system call. The kernel compares the word with
 * the value seen before sleeping, so a change made in between returns at once.
 */
#include "wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace dorvex {

namespace {

long futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value,
                   nullptr, nullptr, 0);
}

}  // namespace

// EINTR and EAGAIN (the word had changed) both mean: look again.
void WakeWord::sleep(uint32_t seen) {
  sleepers_.fetch_add(1);
  futex(word_, FUTEX_WAIT, seen);
  sleepers_.fetch_sub(1);
}

void WakeWord::wake(unsigned count) {
  if (count == 0 || sleepers_.load() == 0) return;
  // The kernel reads the count as an int, so larger values are capped.
  futex(word_, FUTEX_WAKE, count > INT_MAX ? INT_MAX : count);
}

void WakeWord::wake_all() {
  if (sleepers_.load() == 0) return;
  futex(word_, FUTEX_WAKE, INT_MAX);
}

}  // namespace dorvex
