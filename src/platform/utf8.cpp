#include "utf8.h"

#include <optional>

namespace dorvex {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct ContinuationRange {
  unsigned char low;
  unsigned char high;
};

// The well-formed sequences by lead byte: how many bytes follow and the range
// of the first of them (the later ones are always 80..BF).
struct LeadRule {
  size_t trailing;
  ContinuationRange first;
};

constexpr ContinuationRange kAnyTrail{0x80, 0xBF};

// Bytes 80..C1 and F5..FF never start a sequence.
std::optional<LeadRule> lead_rule(unsigned char lead) {
  if (lead < 0xC2) return std::nullopt;
  if (lead <= 0xDF) return LeadRule{1, kAnyTrail};
  if (lead == 0xE0) return LeadRule{2, {0xA0, 0xBF}};  // no overlong forms
  if (lead == 0xED) return LeadRule{2, {0x80, 0x9F}};  // no surrogates
  if (lead <= 0xEF) return LeadRule{2, kAnyTrail};
  if (lead == 0xF0) return LeadRule{3, {0x90, 0xBF}};  // no overlong forms
  if (lead <= 0xF3) return LeadRule{3, kAnyTrail};
  if (lead == 0xF4) return LeadRule{3, {0x80, 0x8F}};  // nothing above U+10FFFF
  return std::nullopt;
}

char32_t lead_bits(unsigned char lead, size_t trailing) {
  static constexpr unsigned char kMask[] = {0x7F, 0x1F, 0x0F, 0x07};
  return lead & kMask[trailing];
}

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, size_t pos) {
  auto byte_at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte_at(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::optional<LeadRule> rule = lead_rule(lead);
  if (!rule) return {kReplacement, 1, false};
  char32_t code_point = lead_bits(lead, rule->trailing);
  ContinuationRange range = rule->first;
  for (size_t i = 1; i <= rule->trailing; ++i) {
    if (pos + i >= text.size()) return {kReplacement, i, false};
    unsigned char byte = byte_at(pos + i);
    if (byte < range.low || byte > range.high) return {kReplacement, i, false};
    code_point = (code_point << 6) | (byte & 0x3F);
    range = kAnyTrail;
  }
  return {code_point, rule->trailing + 1, true};
}

size_t valid_utf8_prefix(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // the common case of plain ASCII
      ++pos;
      continue;
    }
    Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid) break;
    pos += step.length;
  }
  return pos;
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

}  // namespace dorvex
