// UTF-8 decoding by the Unicode substitution rule, and the walks over a text
// that every reader of names and records shares.
#pragma once

#include <cstddef>
#include <string_view>

namespace dorvex {

// One step of UTF-8 decoding. For an invalid sequence, `length` covers its
// maximal subpart (the Unicode substitution rule: one U+FFFD per maximal
// invalid subsequence), at least one byte, and `valid` is false.
struct Utf8Step {
  char32_t code_point;  // U+FFFD when !valid
  size_t length;
  bool valid;
};

Utf8Step decode_utf8_at(std::string_view text, size_t pos);

// The length of the longest prefix of `text` made of whole valid sequences.
size_t valid_utf8_prefix(std::string_view text);
bool is_valid_utf8(std::string_view text);

// A decoded step with the bytes it covers.
struct Utf8Piece {
  Utf8Step step;
  std::string_view bytes;
};

// The steps of a text in order: `for (Utf8Piece piece : Utf8Pieces(text))`.
class Utf8Pieces {
 public:
  explicit Utf8Pieces(std::string_view text) : text_(text) {}

  class iterator {
   public:
    iterator(std::string_view text, size_t pos) : text_(text), pos_(pos) { decode(); }
    Utf8Piece operator*() const { return {step_, text_.substr(pos_, step_.length)}; }
    iterator& operator++() {
      pos_ += step_.length;
      decode();
      return *this;
    }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }

   private:
    void decode() {
      if (pos_ < text_.size()) step_ = decode_utf8_at(text_, pos_);
    }

    std::string_view text_;
    size_t pos_;
    Utf8Step step_{};
  };

  iterator begin() const { return {text_, 0}; }
  iterator end() const { return {text_, text_.size()}; }

 private:
  std::string_view text_;
};

}  // namespace dorvex
