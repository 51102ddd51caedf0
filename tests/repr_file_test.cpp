/*
 * Pins down the key=value text format from both sides: what loading makes of a text, and which
 * maps survive being saved and loaded again. A table drives the loading test through a helper that
 * folds entries and error into one comparable value. The saving tests tie the two directions
 * together, since can_save must be false for entries that loading would split or trim differently.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "repr_file.h"

namespace dorvex {
namespace {

using Entries = std::map<std::string, std::string>;

// The caller passes the line already quoted and escaped, as the message shows it.
std::string missing_equals(const std::string& quoted_line) {
  return "Nonempty line didn't contain the required = char! (line: " + quoted_line + ")";
}

// The entries read from `text`, or the error text prefixed with "error: ".
std::variant<Entries, std::string> read(std::string_view text) {
  Result<KeyValueMap, FormatError> loaded = KeyValueMap::load(text);
  if (!loaded) return "error: " + loaded.error().text;
  return Entries(loaded.value().entries.begin(), loaded.value().entries.end());
}

struct LoadCase {
  std::string text;
  std::variant<Entries, std::string> expected;
};

TEST(KeyValueMapLoad, TextsToEntriesOrError) {
  const Entries len_age{{"Len", "5"}, {"Age", "7"}};
  // A line ends at \n and loses at most one \r before it, so "Len=5\r\r\n" keeps "5\r". The first
  // = splits, a repeated key takes the last value, and one bad line fails the whole text.
  const LoadCase cases[] = {
      {"", Entries{}},
      {"\n\r\n\n", Entries{}},
      {"Len=5\nAge=7\n", len_age},
      {"Len=5\r\nAge=7\r\n", len_age},
      {"Len=5\nAge=7", len_age},
      {"\nLen=5\n\nAge=7\n\n", len_age},
      {"Len=5\r", Entries{{"Len", "5\r"}}},  // a lone CR stays
      {"Len=5\r\r\n", Entries{{"Len", "5\r"}}},
      {"a\rb=c\rd\n", Entries{{"a\rb", "c\rd"}}},
      {"a=b=c\n", Entries{{"a", "b=c"}}},
      {"=v\n", Entries{{"", "v"}}},
      {"k=\n", Entries{{"k", ""}}},
      {"=\n", Entries{{"", ""}}},
      {"Len = 5\n", Entries{{"Len ", " 5"}}},
      {"Len=1\nLen=2\n", Entries{{"Len", "2"}}},
      {"len=1\nLen=2\n", Entries{{"len", "1"}, {"Len", "2"}}},
      {" \n", "error: " + missing_equals("\" \"")},
      {"\t\n", "error: " + missing_equals("\"\\t\"")},
      {"Len=5\nAge=7\nbroken\nx=y\n", "error: " + missing_equals("\"broken\"")},
      {"Len=5\nbro\"ken\\ 'x'\r\n", "error: " + missing_equals("\"bro\\\"ken\\\\ 'x'\"")},
      {"Len=5\nno\rCR", "error: " + missing_equals("\"no\\rCR\"")},
      {std::string("a\0b", 3), "error: " + missing_equals("\"a\\0b\"")},
      {"e\xCC\x81\n", "error: " + missing_equals("\"e\\u{301}\"")},
      {"zero\xE2\x80\x8Bwidth", "error: " + missing_equals("\"zero\\u{200b}width\"")},
  };
  for (const LoadCase& c : cases) {
    EXPECT_EQ(read(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(KeyValueMapSave, ReadsBackToTheSameEntries) {
  KeyValueMap map;
  // "k\r" survives because its = follows the \r, which therefore never ends the line.
  map.entries = {{"Len", "5"}, {"", ""}, {"spaced key ", " v=w"}, {"k\r", "\xC3\xA9"}};
  ASSERT_TRUE(map.can_save());
  Result<KeyValueMap, FormatError> loaded = KeyValueMap::load(map.save());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().entries, map.entries);
}

TEST(KeyValueMapSave, FlagsEntriesThatCannotReadBack) {
  // Key "a=b" would come back as "a" with value "b=v", and "v\r" would lose its \r to the line
  // end.
  for (auto [key, value] : {std::pair{"a=b", "v"}, {"a\nb", "v"}, {"k", "a\nb"}, {"k", "v\r"}}) {
    KeyValueMap map;
    map.entries = {{key, value}};
    EXPECT_FALSE(map.can_save()) << key << " " << value;
  }
}

}  // namespace
}  // namespace dorvex
