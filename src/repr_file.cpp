/*
 * Loading fills a map from the scanner's callbacks and saving joins its entries into text; save
 * checks nothing, so a caller needing a faithful round trip asks can_save first.
 */
#include "repr_file.h"

#include "platform/quote.h"

namespace dorvex {

namespace {

bool can_save_entry(std::string_view key, std::string_view value) {
  bool key_ok = key.find_first_of("=\n") == std::string_view::npos;
  // Value "x\r" under key "a" would be saved as "a=x\r\n" and load as "x"; back() needs a nonempty
  // value.
  bool value_ok =
      value.find('\n') == std::string_view::npos && (value.empty() || value.back() != '\r');
  return key_ok && value_ok;
}

}  // namespace

FormatError missing_equals_error(std::string_view line) {
  return FormatError{
      "Nonempty line didn't contain the required = char! (line: " + quote_line(line) + ")"};
}

Result<KeyValueMap, FormatError> KeyValueMap::load(std::string_view text) {
  KeyValueMap map;
  std::optional<FormatError> error =
      scan_key_values(text, [&](std::string_view key, std::string_view value) {
        // Copies, as the views point into `text`; the last duplicate wins: "a=1\na=2" gives 2.
        map.entries.insert_or_assign(std::string(key), std::string(value));
      });
  if (error) return std::move(*error);
  return map;
}

bool KeyValueMap::can_save() const {
  for (const auto& [key, value] : entries) {
    if (!can_save_entry(key, value)) return false;
  }
  return true;
}

std::string KeyValueMap::save() const {
  std::string text;
  for (const auto& [key, value] : entries) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

}  // namespace dorvex
