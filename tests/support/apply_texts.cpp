/*
 * Joins the listed lines for 0 to n into one expected output, failing the test on an unlisted one.
 */
#include "support/apply_texts.h"

#include <gtest/gtest.h>

namespace dorvex::test {

namespace {

const std::string* listed_line(uint64_t n, uint64_t i) {
  for (const ProgressLine& listed : kProgressLines) {
    if (listed.n == n && listed.i == i) return &listed.line;
  }
  ADD_FAILURE() << "no progress line listed for " << i << " of " << n;
  return nullptr;
}

}  // namespace

std::string progress_output(uint64_t n) {
  std::string out;
  for (uint64_t i = 0; i <= n; ++i) {
    const std::string* line = listed_line(n, i);
    // Stops at the first gap, so a missing line is reported once.
    if (!line) return out;
    // For n = 1: the 0/1 line, "\r", the 1/1 line.
    out += (i == 0 ? "" : "\r") + *line;
  }
  return out + "\n";
}

}  // namespace dorvex::test
