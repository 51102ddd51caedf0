// The quoted forms the program shows of lines and paths.
#pragma once

#include <string>
#include <string_view>

namespace dorvex {

// Quoted form of a line of key-value text, in double quotes: \\ \" \t \r \n
// \0, and \u{hex} for characters that do not print or extend the previous
// one; the single quote stands as itself. A byte that is not part of valid
// UTF-8 (which a text should not hold) is shown as \xNN, as in a path.
std::string quote_line(std::string_view line);

// Quoted form of a path, in double quotes: \\ \" \' \t \r \n, \u{hex} for
// other control, non-printing and combining characters, and \xNN for each
// byte that is not part of valid UTF-8.
std::string quote_path(std::string_view path);

// A path as the change listing shows it: valid UTF-8 as it stands, each
// maximal invalid subsequence as U+FFFD. With `escape_controls`, control
// characters (C0, DEL, C1) are written as quote_path writes them, without
// the surrounding quotes, so a name cannot fake lines on a terminal.
std::string listing_text(std::string_view path, bool escape_controls);

}  // namespace dorvex
