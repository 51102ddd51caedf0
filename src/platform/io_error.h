// The failure value of every file-system and stream operation.
#pragma once

#include <string>

namespace dorvex {

// Either an operating-system error code or a message of our own. It never
// carries a path: callers pass it up unchanged and add no context.
class IoError {
 public:
  static IoError from_errno(int code) { return IoError(code, {}); }
  // The error of the system call that just failed (reads errno).
  static IoError last();
  static IoError message(std::string text) { return IoError(0, std::move(text)); }

  bool is_os() const { return code_ != 0; }
  int code() const { return code_; }

  // "No such file or directory (os error 2)", or the own message.
  std::string short_form() const;
  // Names the kind too: "ENOENT (os error 2): No such file or directory",
  // or "other error: {message}" for an own message.
  std::string detailed_form() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(int code, std::string text) : code_(code), message_(std::move(text)) {}

  int code_;
  std::string message_;
};

}  // namespace dorvex
