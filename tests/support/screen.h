// A small model of a terminal screen: what a viewer sees after the bytes a
// program wrote to it. It knows carriage return, line feed (a tty turns it
// into both) and wrapping at the width the way terminals do it: a character
// in the last column leaves the cursor waiting there, and only the next one
// wraps. One column per byte: the texts it is fed are ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dorvex::test {

class Screen {
 public:
  explicit Screen(size_t columns) : columns_(columns), rows_(1) {}

  void feed(std::string_view bytes) {
    for (char byte : bytes) put(byte);
  }

  // The rows up to the cursor's, trailing blanks cut, each but the last
  // ended by "\n": a text that ends its last line shows as itself.
  std::string text() const {
    std::string shown;
    for (size_t row = 0; row < rows_.size(); ++row) {
      std::string_view line = rows_[row];
      shown.append(line.substr(0, line.find_last_not_of(' ') + 1));
      if (row + 1 < rows_.size()) shown.push_back('\n');
    }
    return shown;
  }

  // Bytes the model does not know (other controls, escapes), in order.
  const std::string& unknown() const { return unknown_; }

  // `text` as this screen would show it, wrapped at its width.
  static std::string as_shown(std::string_view text, size_t columns) {
    Screen screen(columns);
    screen.feed(text);
    return screen.text();
  }

 private:
  void put(char byte) {
    if (byte == '\r') {
      col_ = 0;
      wrap_pending_ = false;
    } else if (byte == '\n') {
      next_row();
    } else if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) {
      unknown_.push_back(byte);
    } else {
      if (wrap_pending_) next_row();
      std::string& line = rows_[row_];
      if (line.size() <= col_) line.resize(col_ + 1, ' ');
      line[col_] = byte;
      if (col_ + 1 == columns_) {
        wrap_pending_ = true;
      } else {
        ++col_;
      }
    }
  }

  void next_row() {
    ++row_;
    col_ = 0;
    wrap_pending_ = false;
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
  }

  size_t columns_;
  std::vector<std::string> rows_;
  size_t row_ = 0;
  size_t col_ = 0;
  bool wrap_pending_ = false;
  std::string unknown_;
};

}  // namespace dorvex::test
