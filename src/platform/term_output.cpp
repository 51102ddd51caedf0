#include "term_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "decimal.h"
#include "posix_fs.h"

namespace dorvex {

namespace {

constexpr size_t kFlushThreshold = 64 * 1024;
constexpr auto kFlushInterval = std::chrono::milliseconds(50);

}  // namespace

OutputStream::OutputStream(int fd) : fd_(fd), last_flush_(std::chrono::steady_clock::now()) {
  buffer_.reserve(kFlushThreshold * 2);
}

void OutputStream::write(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kFlushThreshold) flush();
}

void OutputStream::write_number(uint64_t value) {
  append_decimal(buffer_, value);
  if (buffer_.size() >= kFlushThreshold) flush();
}

void OutputStream::flush() {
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
  if (std::chrono::steady_clock::now() - last_flush_ >= kFlushInterval) flush();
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
  flush();
  capturing_ = true;
  captured_.clear();
}

std::string OutputStream::take_captured() {
  flush();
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

}  // namespace dorvex
