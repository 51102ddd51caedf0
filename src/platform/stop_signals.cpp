#include "stop_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace dorvex {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A slot's life: free, reserved by a thread about to create the file,
// armed once it exists, taken by the handler that removes it.
enum SlotState : int { kFree, kReserved, kArmed, kTaken };

// The name and directory are written only while the slot is reserved, by
// its owner, and read by the handler only once it has taken an armed slot,
// so the handler never sees a half-written name. No allocation, no lock:
// the handler may interrupt anything.
struct Slot {
  std::atomic<int> state{kFree};
  int dir = -1;
  int unlink_flags = 0;  // AT_REMOVEDIR for a directory
  char name[NAME_MAX + 1] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free slots");

Slot slots[kTemporaryFileMarks];
std::atomic<bool> stopping{false};

// The process is ending by a stop signal: a thread that writes files for
// it must not make another one meanwhile.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

// Whether the slot was taken here and its entry could not go yet: a
// directory whose marked entries come later in the table.
bool take_and_remove(Slot& slot) {
  int state = slot.state.load();
  // A creation in progress on another thread ends in a moment.
  while (state == kReserved) {
    ::sched_yield();
    state = slot.state.load();
  }
  if (state != kArmed || !slot.state.compare_exchange_strong(state, kTaken)) return false;
  return ::unlinkat(slot.dir, slot.name, slot.unlink_flags) != 0 && errno == ENOTEMPTY;
}

// Marked directories hold marked directories one level deep at most: a
// second pass takes those the first found not yet empty.
void remove_marked_files() {
  stopping.store(true);
  bool not_empty[kTemporaryFileMarks] = {};
  for (int i = 0; i < kTemporaryFileMarks; ++i) not_empty[i] = take_and_remove(slots[i]);
  for (int i = 0; i < kTemporaryFileMarks; ++i) {
    if (not_empty[i]) ::unlinkat(slots[i].dir, slots[i].name, slots[i].unlink_flags);
  }
}

void on_stop_signal(int signal_number) {
  int saved_errno = errno;
  remove_marked_files();
  // The signal is blocked while its handler runs: raised again with the
  // default action, it ends the process as soon as the handler returns.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &action, nullptr);
  ::raise(signal_number);
  errno = saved_errno;
}

// Only a signal left at its default action is taken over: one that is
// ignored (a run started with nohup) stays ignored.
bool at_default_action(int signal_number) {
  struct sigaction old = {};
  ::sigaction(signal_number, nullptr, &old);
  return !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kStopSignals) sigaddset(&set, signal_number);
  return set;
}

void hold_stop_signals(bool hold) {
  sigset_t set = stop_signal_set();
  ::pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Whether this thread takes stop signals at all (a worker blocks them all).
bool takes_stop_signals() {
  sigset_t current;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, SIGINT) == 0;
}

}  // namespace

void remove_temporary_file_on_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  // One stop at a time: a second signal waits until the first has ended us.
  action.sa_mask = stop_signal_set();
  for (int signal_number : kStopSignals) {
    if (at_default_action(signal_number)) ::sigaction(signal_number, &action, nullptr);
  }
}

void remove_marked_temporary_files() {
  remove_marked_files();
}

bool TemporaryFileMark::reserve(int dir, const char* name, bool directory) {
  clear();
  // The handler waits for a reserved slot; on this very thread it must not
  // run until the slot is settled.
  signals_held_ = takes_stop_signals();
  if (signals_held_) hold_stop_signals(true);
  for (int i = 0; i < kTemporaryFileMarks; ++i) {
    int free_state = kFree;
    if (!slots[i].state.compare_exchange_strong(free_state, kReserved)) continue;
    if (stopping.load()) {
      slots[i].state.store(kFree);
      wait_for_the_end();
    }
    size_t length = std::min(std::strlen(name), size_t{NAME_MAX});
    std::memcpy(slots[i].name, name, length);
    slots[i].name[length] = '\0';
    slots[i].dir = dir;
    slots[i].unlink_flags = directory ? AT_REMOVEDIR : 0;
    slot_ = i;
    return true;
  }
  if (signals_held_) hold_stop_signals(false);
  signals_held_ = false;
  return false;
}

void TemporaryFileMark::made() {
  if (slot_ >= 0) slots[slot_].state.store(kArmed);
  if (signals_held_) hold_stop_signals(false);
  signals_held_ = false;
}

void TemporaryFileMark::abandon() {
  if (slot_ >= 0) slots[slot_].state.store(kFree);
  slot_ = -1;
  if (signals_held_) hold_stop_signals(false);
  signals_held_ = false;
}

void TemporaryFileMark::clear() {
  if (slot_ < 0) return;
  if (slots[slot_].state.load() == kReserved) return abandon();
  int armed = kArmed;
  // Taken: a stop is removing the file and ending the process.
  if (!slots[slot_].state.compare_exchange_strong(armed, kFree) && armed == kTaken)
    wait_for_the_end();
  slot_ = -1;
}

}  // namespace dorvex
