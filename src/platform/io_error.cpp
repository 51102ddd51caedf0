/*
 * Renders an error as text, where code 0 marks an own message and any other code is looked up in
 * the C library, with a fallback for unknown ones.
 */
#include "io_error.h"

#include <cerrno>
#include <cstring>

#include "decimal.h"

namespace dorvex {

namespace {

std::string description(int code) {
  const char* text = strerrordesc_np(code);
  return text ? text : "Unknown error " + decimal(code);
}

std::string symbolic_name(int code) {
  const char* name = strerrorname_np(code);
  return name ? name : "E?";
}

}  // namespace

IoError IoError::last() {
  // A code of 0 would turn the error into an own message with empty text.
  int code = errno;
  // A failing call always sets errno; guard against a caller that lost it.
  return from_errno(code != 0 ? code : EIO);
}

std::string IoError::short_form() const {
  if (!is_os()) return message_;
  return description(code_) + " (os error " + decimal(code_) + ")";
}

std::string IoError::detailed_form() const {
  if (!is_os()) return "other error: " + message_;
  return symbolic_name(code_) + " (os error " + decimal(code_) + "): " + description(code_);
}

}  // namespace dorvex
