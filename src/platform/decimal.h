// The decimal form of integers, for every text the program writes.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>

namespace dorvex {

template <std::integral T>
void append_decimal(std::string& out, T value) {
  char digits[24];  // 20 digits of 2^64 - 1, or a sign and 19
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

template <std::integral T>
std::string decimal(T value) {
  std::string text;
  append_decimal(text, value);
  return text;
}

// How many digits the decimal form of `value` has.
inline uint64_t decimal_digits(uint64_t value) {
  uint64_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace dorvex
