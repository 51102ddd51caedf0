#include "term_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "decimal.h"
#include "posix_fs.h"

namespace dorvex {

namespace {

constexpr size_t kFlushThreshold = 64 * 1024;
constexpr auto kFlushInterval = std::chrono::milliseconds(50);
constexpr size_t kMaxStatusColumns = 79;

// Columns a status line may take on `fd`, 0 when it is no terminal. One
// short of the width: a cursor left in the last column waits to wrap.
size_t status_columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  if (size.ws_col == 0) return kMaxStatusColumns;  // the terminal does not say
  return std::min<size_t>(kMaxStatusColumns, size.ws_col - 1u);
}

// What a signal handler must wipe: the status on this descriptor, this many
// columns wide, in a line that has room for this many. Only one status
// shows at a time.
volatile sig_atomic_t g_status_fd = -1;
volatile sig_atomic_t g_status_width = 0;
volatile sig_atomic_t g_status_room = 0;

// The terminal echoes an interrupt key ("^C") where the cursor stands,
// right after the status; it goes with it.
constexpr int kKeyEchoColumns = 2;

constexpr int kStatusSignals[] = {SIGINT, SIGTERM};
bool g_handler_installed[std::size(kStatusSignals)];

// Wipes the status, then lets the signal end the process as it would have.
void erase_status_and_die(int signal_number) {
  int fd = g_status_fd;
  int room = g_status_room;
  int width = std::min(g_status_width + kKeyEchoColumns, room);
  if (fd >= 0 && width > 0) {
    char wipe[kMaxStatusColumns + 2];
    wipe[0] = '\r';
    std::memset(wipe + 1, ' ', static_cast<size_t>(width));
    wipe[width + 1] = '\r';
    ssize_t ignored = ::write(fd, wipe, static_cast<size_t>(width) + 2);
    (void)ignored;
  }
  // SA_RESETHAND has restored the default action; it is blocked until here.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
}

// Only signals left at their default action are taken over: one that is
// ignored (a job started with nohup) stays ignored.
void install_status_handlers() {
  for (size_t i = 0; i < std::size(kStatusSignals); ++i) {
    struct sigaction old {};
    sigaction(kStatusSignals[i], nullptr, &old);
    g_handler_installed[i] = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
    if (!g_handler_installed[i]) continue;
    struct sigaction action {};
    action.sa_handler = erase_status_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(kStatusSignals[i], &action, nullptr);
  }
}

void restore_status_handlers() {
  for (size_t i = 0; i < std::size(kStatusSignals); ++i) {
    if (std::exchange(g_handler_installed[i], false)) signal(kStatusSignals[i], SIG_DFL);
  }
}

}  // namespace

// The stream whose call this thread is in: an allocation that fails within
// it ends the process with the stream's lock already held.
thread_local OutputStream* t_held = nullptr;

class OutputStream::Hold {
 public:
  explicit Hold(OutputStream& stream) : stream_(stream) {
    stream_.mutex_.lock();
    t_held = &stream_;
  }
  ~Hold() {
    t_held = nullptr;
    stream_.mutex_.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  OutputStream& stream_;
};

OutputStream::OutputStream(int fd) : fd_(fd), last_flush_(std::chrono::steady_clock::now()) {
  buffer_.reserve(kFlushThreshold * 2);
}

void OutputStream::write(std::string_view text) {
  Hold hold(*this);
  if (text.empty()) {
    erase_status_locked();
    return;
  }
  append_locked(text);
  at_line_start_ = text.back() == '\n';
}

void OutputStream::write_number(uint64_t value) {
  Hold hold(*this);
  erase_status_locked();
  at_line_start_ = false;
  append_decimal(buffer_, value);
  if (buffer_.size() >= kFlushThreshold) flush_locked();
}

// An allocation that fails here leaves the buffer as it was.
void OutputStream::append_locked(std::string_view text) {
  erase_status_locked();
  buffer_.append(text);
  if (buffer_.size() >= kFlushThreshold) flush_locked();
}

void OutputStream::flush() {
  Hold hold(*this);
  flush_locked();
}

void OutputStream::flush_locked() {
  last_flush_ = std::chrono::steady_clock::now();
  if (buffer_.empty()) return;
  if (capturing_) {
    captured_.append(buffer_);
  } else {
    write_out(buffer_);
  }
  buffer_.clear();
}

void OutputStream::flush_if_due() {
  Hold hold(*this);
  if (std::chrono::steady_clock::now() - last_flush_ >= kFlushInterval) flush_locked();
}

void OutputStream::show_status(std::string_view line) {
  Hold hold(*this);
  if (capturing_ || broken_ || !at_line_start_) return;
  size_t room = status_columns(fd_);
  line = line.substr(0, room);
  if (line.empty()) return erase_status_locked();
  flush_locked();  // the text above goes first
  std::string draw = "\r";
  draw.append(line);
  if (line.size() < status_width_) draw.append(status_width_ - line.size(), ' ');
  // Until the draw is out, the wider of the two may be on screen.
  g_status_width = static_cast<sig_atomic_t>(std::max(line.size(), status_width_));
  g_status_room = static_cast<sig_atomic_t>(room);
  if (status_width_ == 0) {
    g_status_fd = fd_;
    install_status_handlers();
  }
  write_out(draw);
  status_width_ = line.size();
  g_status_width = static_cast<sig_atomic_t>(status_width_);
}

void OutputStream::erase_status() {
  Hold hold(*this);
  erase_status_locked();
}

// Nothing is buffered while a status shows: every write erases it first.
// Allocates nothing.
void OutputStream::erase_status_locked() {
  if (status_width_ == 0) return;
  char wipe[kMaxStatusColumns + 2];
  wipe[0] = '\r';
  std::memset(wipe + 1, ' ', status_width_);
  wipe[status_width_ + 1] = '\r';
  write_out({wipe, status_width_ + 2});
  status_width_ = 0;
  g_status_fd = -1;
  g_status_width = 0;
  restore_status_handlers();
}

// Under the stream's lock, for good: the process ends after it.
void OutputStream::write_last(std::string_view text) {
  erase_status_locked();
  write_out(buffer_);
  buffer_.clear();
  write_out(text);
}

void OutputStream::write_out(std::string_view text) {
  while (!broken_ && !text.empty()) {
    ssize_t written = retry_on_eintr([&] { return ::write(fd_, text.data(), text.size()); });
    if (written < 0) {
      broken_ = true;  // EBADF, EPIPE, EIO, ...: drop this and every later text
      break;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

bool OutputStream::is_terminal() const {
  return isatty(fd_) == 1;
}

void OutputStream::start_capture() {
  Hold hold(*this);
  flush_locked();
  capturing_ = true;
  captured_.clear();
}

std::string OutputStream::take_captured() {
  Hold hold(*this);
  flush_locked();
  capturing_ = false;
  return std::move(captured_);
}

OutputStream& out_stream() {
  static OutputStream stream(STDOUT_FILENO);
  return stream;
}

OutputStream& err_stream() {
  static OutputStream stream(STDERR_FILENO);
  return stream;
}

void open_missing_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `fd` here.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void exit_process(int status) {
  out_stream().flush();
  err_stream().flush();
  std::_Exit(status);
}

void exit_process_saying(std::string_view last_words, int status) {
  static std::atomic<bool> saying{false};
  if (saying.exchange(true)) {
    // Another thread says the last words: they may need this stream.
    if (OutputStream* held = std::exchange(t_held, nullptr)) held->mutex_.unlock();
    for (;;) ::pause();
  }
  for (OutputStream* stream : {&out_stream(), &err_stream()}) {
    if (t_held != stream) stream->mutex_.lock();
    stream->write_last(stream == &err_stream() ? last_words : std::string_view());
  }
  std::_Exit(status);
}

}  // namespace dorvex
