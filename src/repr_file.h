// Records stored as key-value text: lines of key, "=", value.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <unordered_map>

#include "result.h"

namespace dorvex {

// The error of a text that is not in the key-value form.
struct FormatError {
  std::string text;
  bool operator==(const FormatError&) const = default;
};

// A record with a key-value text form: `save` renders it, `load` builds it.
template <class T>
concept ReprFile = requires(const T& record, std::string_view text) {
  { record.save() } -> std::convertible_to<std::string>;
  { T::load(text) } -> std::same_as<Result<T, FormatError>>;
};

// The generic reader and writer of the form: a map from keys to values.
class KeyValueMap {
 public:
  static Result<KeyValueMap, FormatError> load(std::string_view text);
  std::string save() const;

  std::unordered_map<std::string, std::string> entries;
};

}  // namespace dorvex
