// Jaro similarity of two names, for "did you mean" tips.
#pragma once

#include <string_view>

namespace dorvex {

// 1.0 for equal names (also two empty ones), 0.0 when no character matches.
// Compares characters (code points; each invalid UTF-8 subsequence counts as
// one character) so that a non-ASCII letter weighs like any other.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace dorvex
