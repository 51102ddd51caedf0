/*
 * Turns lines and paths into displayable text by walking them as UTF-8 pieces, each either one
 * valid character or a run of invalid bytes. The quoted forms share one routine steered by a
 * QuoteStyle and keep invalid bytes visible as hex; the listing form shares the escapes but
 * replaces invalid pieces.
 */
#include "quote.h"

#include <unicode/uchar.h>

#include "utf8.h"

namespace dorvex {

namespace {

// Fills the buffer from its end, so no leading zeros appear: 0x1F gives "1f", and 0 still gives
// "0". `buffer` must have room for 8 digits, enough for 32 bits, and must outlive the returned
// view.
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
      // Other spaces, such as U+00A0, look like a plain one and are escaped to tell them apart.
      return c != U' ';
    default:
      // A combining mark such as U+0301 would otherwise merge with the character before it, even
      // the opening quote.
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
  for (Utf8Piece piece : Utf8Pieces(text)) {
    if (piece.step.valid) {
      append_character(out, piece.bytes, piece.step.code_point, style);
    } else {
      // Each byte gets its own escape, so an invalid piece FF FE would read \xFF\xFE.
      for (char byte : piece.bytes) append_byte_escape(out, static_cast<unsigned char>(byte));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote_line(std::string_view line) {
  return quote(line, kLineStyle);
}

std::string quote_path(std::string_view path) {
  return quote(path, kPathStyle);
}

std::string listing_text(std::string_view path, bool escape_controls) {
  std::string out;
  out.reserve(path.size());
  for (Utf8Piece piece : Utf8Pieces(path)) {
    char32_t c = piece.step.code_point;
    if (!piece.step.valid) {
      out += "\xEF\xBF\xBD";
    } else if (escape_controls && is_control(c)) {
      const char* escape = short_escape(c, kPathStyle);
      if (escape)
        out += escape;
      else
        append_code_point_escape(out, c);
    } else {
      out += piece.bytes;
    }
  }
  return out;
}

}  // namespace dorvex
