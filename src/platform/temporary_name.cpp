#include "temporary_name.h"

#include <limits.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace dorvex {

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

// FNV-1a: the same on every build and run, so a rerun finds the name again.
uint64_t stable_hash(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return hash;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  return name.starts_with(kTemporaryPrefix);
}

std::string temporary_name_for(const char* name, int alternative) {
  // ".1" to ".9": the alternatives are few.
  char tag_text[3] = {'.', static_cast<char>('0' + alternative), '\0'};
  std::string_view tag = alternative == 0 ? std::string_view() : std::string_view(tag_text, 2);
  std::string_view base(name);
  char hashed[17];
  if (kTemporaryPrefix.size() + base.size() + tag.size() + kTemporarySuffix.size() > NAME_MAX) {
    std::snprintf(hashed, sizeof hashed, "%016" PRIx64, stable_hash(base));
    base = hashed;
  }
  std::string temp(kTemporaryPrefix);
  temp += base;
  temp += tag;
  temp += kTemporarySuffix;
  return temp;
}

}  // namespace dorvex
