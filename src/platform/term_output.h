// Buffered writers for standard output and standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace dorvex {

// Ends the process at once with `status` after what both streams hold and
// `last_words` on standard error, allocating nothing: for an allocation that
// failed, from any thread. The first thread to get here says it; any other
// waits here for the end.
[[noreturn]] void exit_process_saying(std::string_view last_words, int status);

// Collects text and writes it to its descriptor at explicit flush points (and
// when the buffer grows large). Any thread may write; each call is whole. A stream that cannot be
// written (closed, broken pipe, ...) drops its text silently from then on and the program goes on:
// the dialogue is never worth losing a backup over.
class OutputStream {
 public:
  explicit OutputStream(int fd);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  void write(std::string_view text);
  void write(char c) { write(std::string_view(&c, 1)); }
  void write_number(uint64_t value);
  void flush();
  // Flushes only when some tens of milliseconds passed since the last flush,
  // so frequent redraws coalesce; the byte stream is the same either way.
  void flush_if_due();

  // A one-line status below the text, on a terminal only (elsewhere nothing
  // is written): drawn at once over the last one, cut to 79 columns and to
  // the terminal's width so that it never wraps. It is erased before any
  // other text is written, and by an interrupt or termination signal while
  // it shows, so the screen ends as if it had never been there. `line` is
  // plain ASCII; nothing is drawn after text that did not end its line.
  void show_status(std::string_view line);
  void erase_status();

  bool is_terminal() const;
  int fd() const { return fd_; }

  // Test hook: while capturing, flushed text is kept in memory instead.
  void start_capture();
  std::string take_captured();

  friend void exit_process_saying(std::string_view last_words, int status);

 private:
  class Hold;
  void write_last(std::string_view text);
  void append_locked(std::string_view text);
  void flush_locked();
  void erase_status_locked();
  void write_out(std::string_view text);

  int fd_;
  bool broken_ = false;
  bool at_line_start_ = true;
  size_t status_width_ = 0;  // columns of the status on screen; 0 when none
  bool capturing_ = false;
  std::string buffer_;
  std::string captured_;
  std::chrono::steady_clock::time_point last_flush_;
  std::mutex mutex_;
};

OutputStream& out_stream();
OutputStream& err_stream();

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that a
// closed input reads as empty and texts for a closed stream are dropped.
void open_missing_std_streams();

// Flushes both streams and ends the process at once with `status`; nothing
// else is cleaned up. Here because only the writers know what is still
// buffered: every way out of the program must pass through them.
[[noreturn]] void exit_process(int status);

}  // namespace dorvex
