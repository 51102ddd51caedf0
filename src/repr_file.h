// Records stored as key-value text: lines of key, "=", value.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/result.h"

namespace dorvex {

// The error of a text that is not in the key-value form.
struct FormatError {
  std::string text;
  bool operator==(const FormatError&) const = default;
};

// A record with a key-value text form: `save` renders it, `load` builds it.
// Each such type asserts it where it is declared, so the two stay in step.
template <class T>
concept ReprFile = requires(const T& record, std::string_view text) {
  { record.save() } -> std::convertible_to<std::string>;
  { T::load(text) } -> std::same_as<Result<T, FormatError>>;
};

// The error for a nonempty line without "=".
FormatError missing_equals_error(std::string_view line);

// Walks the lines of `text` in order and calls `on_entry(key, value)` for each
// nonempty one; views point into `text`. Stops at the first nonempty line
// without "=" and returns its error. Allocates nothing on success, so record
// readers on hot paths can pick out their keys without building a map.
template <class OnEntry>
std::optional<FormatError> scan_key_values(std::string_view text, OnEntry&& on_entry) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty()) continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return missing_equals_error(line);
    on_entry(line.substr(0, equals), line.substr(equals + 1));
  }
  return std::nullopt;
}

// The generic reader and writer of the form: a map from keys to values.
class KeyValueMap {
 public:
  static Result<KeyValueMap, FormatError> load(std::string_view text);

  // True when `save` reads back to the same entries: no key holds "=" or an
  // LF, no value holds an LF or ends in a CR (it would join the line end).
  bool can_save() const;
  // One "key=value\n" line per entry, in no particular order. Entries that
  // break `can_save` come out as written and do not read back the same.
  std::string save() const;

  std::unordered_map<std::string, std::string> entries;
};

static_assert(ReprFile<KeyValueMap>);

}  // namespace dorvex
