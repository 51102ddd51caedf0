// Feeds arbitrary bytes to the key-value reader and the quoted forms, and
// checks the properties their callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "indexfile.h"
#include "platform/quote.h"
#include "platform/utf8.h"
#include "repr_file.h"

namespace {

using namespace dorvex;

// Aborts in every build, where assert would vanish under NDEBUG; the fuzzer takes the abort as a
// crash and keeps the input.
void check(bool condition) {
  if (!condition) std::abort();
}

bool has_terminal_control(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the below-0x20 test, so
    // 0xC3 in valid UTF-8 would count as a control.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

void check_quoted(const std::string& quoted) {
  // The size test comes first: front() and back() need a non-empty string, and a lone quote must
  // not serve as both ends.
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  check(is_valid_utf8(quoted));
  check(!has_terminal_control(quoted));
}

void check_map_load(std::string_view text) {
  Result<KeyValueMap, FormatError> map = KeyValueMap::load(text);
  Result<IndexFile, FormatError> record = IndexFile::load(text);
  if (!map) {
    // The record reader reports the same broken line.
    check(!record.ok() && record.error() == map.error());
    return;
  }
  if (record) {
    check(map.value().entries.count("Len") == 1);
    // One direction only: a record with an Age needs the map entry, but an entry without a record
    // Age passes.
    check(!record.value().Age || map.value().entries.count("Age") == 1);
  }
  if (map.value().can_save()) {
    Result<KeyValueMap, FormatError> again = KeyValueMap::load(map.value().save());
    check(again.ok() && again.value().entries == map.value().entries);
  }
}

void check_listing(std::string_view text) {
  std::string plain = listing_text(text, false);
  check(is_valid_utf8(plain));
  // Invalid input may come back altered; only valid text must pass through byte for byte.
  if (is_valid_utf8(text)) check(plain == text);
  std::string escaped = listing_text(text, true);
  check(is_valid_utf8(escaped) && !has_terminal_control(escaped));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_map_load(text);
  check_quoted(quote_line(text));
  check_quoted(quote_path(text));
  check_listing(text);
  return 0;
}
