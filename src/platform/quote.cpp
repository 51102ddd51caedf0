#include "quote.h"

#include <unicode/uchar.h>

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

std::string_view hex_digits(char32_t value, char* buffer, const char* digits) {
  char* end = buffer + 8;
  char* begin = end;
  do {
    *--begin = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return {begin, static_cast<size_t>(end - begin)};
}

void append_code_point_escape(std::string& out, char32_t c) {
  char buffer[8];
  out += "\\u{";
  out += hex_digits(c, buffer, "0123456789abcdef");
  out += '}';
}

void append_byte_escape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// Characters that do not print or that attach to the one before them.
bool is_hidden_or_combining(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  }
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The two quoted forms differ only in these choices.
struct QuoteStyle {
  bool escape_single_quote;
  bool nul_as_zero;  // \0 rather than \u{0}
};

constexpr QuoteStyle kLineStyle{false, true};
constexpr QuoteStyle kPathStyle{true, false};

// The short escape of `c`, or nullptr when it has none in `style`.
const char* short_escape(char32_t c, QuoteStyle style) {
  switch (c) {
    case U'\\':
      return "\\\\";
    case U'"':
      return "\\\"";
    case U'\'':
      return style.escape_single_quote ? "\\'" : nullptr;
    case U'\t':
      return "\\t";
    case U'\r':
      return "\\r";
    case U'\n':
      return "\\n";
    case U'\0':
      return style.nul_as_zero ? "\\0" : nullptr;
    default:
      return nullptr;
  }
}

void append_character(std::string& out, std::string_view bytes, char32_t c, QuoteStyle style) {
  if (const char* escape = short_escape(c, style)) {
    out += escape;
  } else if (is_hidden_or_combining(c)) {
    append_code_point_escape(out, c);
  } else {
    out += bytes;
  }
}

std::string quote(std::string_view text, QuoteStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    Utf8Step step = decode_utf8_at(text, pos);
    std::string_view bytes = text.substr(pos, step.length);
    if (step.valid) {
      append_character(out, bytes, step.code_point, style);
    } else {
      for (char byte : bytes) append_byte_escape(out, static_cast<unsigned char>(byte));
    }
    pos += step.length;
  }
  out += '"';
  return out;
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

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // the common case of plain ASCII
      ++pos;
      continue;
    }
    Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string quote_line(std::string_view line) {
  return quote(line, kLineStyle);
}

std::string quote_path(std::string_view path) {
  return quote(path, kPathStyle);
}

std::string listing_text(std::string_view path, bool escape_controls) {
  std::string out;
  out.reserve(path.size());
  for (size_t pos = 0; pos < path.size();) {
    Utf8Step step = decode_utf8_at(path, pos);
    std::string_view bytes = path.substr(pos, step.length);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";
    } else if (escape_controls && is_control(step.code_point)) {
      const char* escape = short_escape(step.code_point, kPathStyle);
      if (escape)
        out += escape;
      else
        append_code_point_escape(out, step.code_point);
    } else {
      out += bytes;
    }
    pos += step.length;
  }
  return out;
}

}  // namespace dorvex
