#include "stop_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace dorvex {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Filled in before `armed` is set and read by the handler only while it is,
// so the handler never sees a half-written name.
struct Mark {
  volatile sig_atomic_t armed = 0;
  int dir = -1;
  char name[NAME_MAX + 1] = {};
};

Mark mark;

void on_stop_signal(int signal_number) {
  int saved_errno = errno;
  if (mark.armed) ::unlinkat(mark.dir, mark.name, 0);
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

}  // namespace

void remove_temporary_file_on_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // One stop at a time: a second signal waits until the first has ended us.
  for (int signal_number : kStopSignals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kStopSignals) {
    if (at_default_action(signal_number)) ::sigaction(signal_number, &action, nullptr);
  }
}

TemporaryFileMark::TemporaryFileMark(int dir, const char* name) {
  mark.armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  size_t length = std::min(std::strlen(name), size_t{NAME_MAX});
  std::memcpy(mark.name, name, length);
  mark.name[length] = '\0';
  mark.dir = dir;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  mark.armed = 1;
}

TemporaryFileMark::~TemporaryFileMark() {
  mark.armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace dorvex
