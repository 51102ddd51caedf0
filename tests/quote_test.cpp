/*
 * Checks UTF-8 decoding and the three ways text is made printable: quote_line, quote_path and
 * listing_text. The decoder tests come first, comparing single steps with fixed tables and with
 * ICU, then judging whole texts. The quoting and listing tests rest on the same splitting of
 * invalid input, but show it differently: quoting writes each bad byte as a hex escape, while a
 * listing puts one U+FFFD for each invalid subsequence. Inputs are spelled as byte escapes, so the
 * expected results don't depend on the encoding of the source.
 */
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "platform/quote.h"
#include "platform/utf8.h"

namespace dorvex {
namespace {

struct Piece {
  size_t length;
  bool valid;
  // Lets EXPECT_EQ compare whole vectors of pieces.
  bool operator==(const Piece&) const = default;
};

// Walks the text from step to step, so the lengths add up to the text's size. The loop ends only
// because each step, valid or not, consumes at least one byte. For F1 80 80 7A it gives {3,
// false}, then {1, true}.
std::vector<Piece> pieces(std::string_view text) {
  std::vector<Piece> out;
  for (size_t pos = 0; pos < text.size();) {
    Utf8Step step = decode_utf8_at(text, pos);
    out.push_back({step.length, step.valid});
    pos += step.length;
  }
  return out;
}

TEST(DecodeUtf8, SplitsInvalidInputIntoMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::vector<Piece> expected;
  };
  const Case cases[] = {
      {"a\xC3\xA9", {{1, true}, {2, true}}},
      {"\xF0\x9F\x98\x80", {{4, true}}},
      {"\xE0\x80", {{1, false}, {1, false}}},  // E0 needs A0..BF next
      {"\xE2\x82", {{2, false}}},              // a truncated sequence is one subpart
      {"\xF4\x90", {{1, false}, {1, false}}},  // above U+10FFFF
      {"\xED\xA0\x80", {{1, false}, {1, false}, {1, false}}},  // a surrogate
      {"\xC0\xAF", {{1, false}, {1, false}}},                  // overlong
      {"\xF1\x80\x80z", {{3, false}, {1, true}}},
      {"\x80\xBF", {{1, false}, {1, false}}},
      {"\xF5\xFF", {{1, false}, {1, false}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pieces(c.bytes), c.expected) << testing::PrintToString(c.bytes);
}

// Runs 256 * 20 * 20 * 4 = 409600 four-byte inputs: every lead byte, followed by bytes at or next
// to the limits of the ranges UTF-8 allows.
TEST(DecodeUtf8, AgreesWithIcuOnEverySequenceOfBoundaryBytes) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // A fourth byte has no special ranges, only 80..BF, so both ends of that range and a byte from
  // either side of it are enough.
  const unsigned char last[] = {0x41, 0x80, 0xBF, 0xC0};
  for (int lead = 0; lead < 256; ++lead) {
    for (unsigned char b1 : edges) {
      for (unsigned char b2 : edges) {
        for (unsigned char b3 : last) {
          const char bytes[] = {static_cast<char>(lead), static_cast<char>(b1),
                                static_cast<char>(b2), static_cast<char>(b3)};
          // The size is explicit because the array has no terminator and may hold zero bytes.
          std::string_view text(bytes, sizeof bytes);
          int32_t icu_end = 0;
          UChar32 c;
          // Moves icu_end past one sequence and leaves c negative when it is ill-formed.
          U8_NEXT(reinterpret_cast<const uint8_t*>(bytes), icu_end, 4, c);
          Utf8Step step = decode_utf8_at(text, 0);
          ASSERT_EQ(step.length, static_cast<size_t>(icu_end)) << testing::PrintToString(text);
          ASSERT_EQ(step.valid, c >= 0);
          // ICU gives no code point for an ill-formed sequence, so there is nothing to compare
          // then.
          if (c >= 0) {
            ASSERT_EQ(step.code_point, static_cast<char32_t>(c));
          }
        }
      }
    }
  }
}

TEST(DecodeUtf8, ValidityOfWholeTexts) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Len=5\nname=\xE2\x82\xAC\n"));
  EXPECT_FALSE(is_valid_utf8("Len=5\n\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
}

struct QuoteCase {
  std::string input;
  std::string line_form;
  std::string path_form;
};

TEST(Quote, LineAndPathForms) {
  const QuoteCase cases[] = {
      {"", "\"\"", "\"\""},
      {" ", "\" \"", "\" \""},
      {"a\tb\r\n", "\"a\\tb\\r\\n\"", "\"a\\tb\\r\\n\""},
      {std::string("\0", 1), "\"\\0\"", "\"\\u{0}\""},
      {"\\\"'", "\"\\\\\\\"'\"", "\"\\\\\\\"\\'\""},
      {"\x1B\x7F", "\"\\u{1b}\\u{7f}\"", "\"\\u{1b}\\u{7f}\""},
      {"e\xCC\x81", "\"e\\u{301}\"", "\"e\\u{301}\""},  // combining acute accent
      {"a\xE2\x80\x8B"
       "b",
       "\"a\\u{200b}b\"", "\"a\\u{200b}b\""},                      // zero-width space (Cf)
      {"\xC2\xA0", "\"\\u{a0}\"", "\"\\u{a0}\""},                  // no-break space (Zs)
      {"\xE2\x80\xA8", "\"\\u{2028}\"", "\"\\u{2028}\""},          // line separator
      {"\xEE\x80\x80", "\"\\u{e000}\"", "\"\\u{e000}\""},          // private use
      {"\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\"", "\"\\u{10ffff}\""},  // unassigned
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\\xFFb\"", "\"a\\xFFb\""},
      {"\xE2\x82!", "\"\\xE2\\x82!\"", "\"\\xE2\\x82!\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(quote_line(c.input), c.line_form) << testing::PrintToString(c.input);
    EXPECT_EQ(quote_path(c.input), c.path_form) << testing::PrintToString(c.input);
  }
}

TEST(ListingText, ReplacesEachMaximalInvalidSubsequence) {
  EXPECT_EQ(listing_text("docs/a.txt", false), "docs/a.txt");
  // The literal is split because b is a hex digit and would otherwise extend the \x80 escape. E0
  // cannot be followed by 80, so each byte gets its own U+FFFD.
  EXPECT_EQ(listing_text("a\xE0\x80"
                         "b",
                         false),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // E2 82 is the start of a valid sequence cut short, so both bytes share one U+FFFD.
  EXPECT_EQ(listing_text("a\xE2\x82"
                         "b",
                         false),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(listing_text("\xC3\xA9\\x", false), "\xC3\xA9\\x");
  EXPECT_EQ(listing_text("a\nb\x1B", false), "a\nb\x1B");
}

TEST(ListingText, EscapesControlsWhenAsked) {
  EXPECT_EQ(listing_text("a\tb\rc\nd", true), "a\\tb\\rc\\nd");
  // C2 85 is the control U+0085: two bytes, one escape.
  EXPECT_EQ(listing_text("\x1B[31m\x7F\xC2\x85", true), "\\u{1b}[31m\\u{7f}\\u{85}");
  // Only controls: quotes, backslashes and other hidden characters stay.
  EXPECT_EQ(listing_text("\\\"'\xE2\x80\x8B", true), "\\\"'\xE2\x80\x8B");
  // Invalid bytes are still replaced, not escaped, when controls are escaped.
  EXPECT_EQ(listing_text("\xFF\n", true), "\xEF\xBF\xBD\\n");
}

}  // namespace
}  // namespace dorvex
