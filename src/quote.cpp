/*
 * Wraps lines and paths in double quotes and steps through text one byte at a time.
 */
#include "quote.h"

namespace dorvex {
// Placeholder; the real decoder and quoting follow.
Utf8Step decode_utf8_at(std::string_view text, size_t pos) {
  // `pos` must lie below `text.size()`, since the index is not checked.
  return {static_cast<unsigned char>(text[pos]), 1, true};
}
bool is_valid_utf8(std::string_view) { return true; }
std::string quote_line(std::string_view line) { return "\"" + std::string(line) + "\""; }
std::string quote_path(std::string_view path) { return "\"" + std::string(path) + "\""; }
std::string listing_text(std::string_view path, bool) { return std::string(path); }
}  // namespace dorvex
