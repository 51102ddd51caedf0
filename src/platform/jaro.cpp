/*
 * Decodes both names to code points, pairs equal characters that lie close together, then averages
 * the matched share of each name and the share of matches in the same order. For "MARTHA" and
 * "MARHTA" the window is 2 and all 6 match, with 2 out of order: (1 + 1 + 5/6) / 3 is about 0.944.
 */
#include "jaro.h"

#include <algorithm>
#include <string>
#include <vector>

#include "utf8.h"

namespace dorvex {

namespace {

std::u32string characters_of(std::string_view text) {
  std::u32string characters;
  for (Utf8Piece piece : Utf8Pieces(text)) characters.push_back(piece.step.code_point);
  return characters;
}

// Characters of `a` and `b` that are equal and no further apart than the
// match window, each of `b` used once; returned in the order of each side.
struct Matches {
  std::u32string in_a;
  std::u32string in_b;
};

Matches find_matches(const std::u32string& a, const std::u32string& b) {
  size_t window = std::max(a.size(), b.size()) / 2;
  // Sizes are unsigned, so 0 must not be decremented; up to three characters, only equal positions
  // match.
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    size_t from = i > window ? i - window : 0;
    size_t to = std::min(b.size(), i + window + 1);
    for (size_t j = from; j < to; ++j) {
      // Takes the first free equal character, so the result depends on going through `a` in order.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      break;
    }
  }
  Matches matches;
  for (size_t i = 0; i < a.size(); ++i)
    if (a_matched[i]) matches.in_a.push_back(a[i]);
  for (size_t j = 0; j < b.size(); ++j)
    if (b_matched[j]) matches.in_b.push_back(b[j]);
  return matches;
}

}  // namespace

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  std::u32string a = characters_of(a_text);
  std::u32string b = characters_of(b_text);
  if (a.empty() && b.empty()) return 1.0;
  Matches matches = find_matches(a, b);
  double m = static_cast<double>(matches.in_a.size());
  // Also covers one empty name, before the divisions by size and by m.
  if (m == 0) return 0.0;
  size_t out_of_order = 0;
  // Each match marks one character on either side, so both strings have the same length.
  for (size_t k = 0; k < matches.in_a.size(); ++k)
    if (matches.in_a[k] != matches.in_b[k]) ++out_of_order;
  double transpositions = static_cast<double>(out_of_order) / 2;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - transpositions) / m) /
         3;
}

}  // namespace dorvex
