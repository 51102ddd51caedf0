// The command line: SOURCE INDEX [TARGET], help and version.
#pragma once

#include <optional>
#include <string>

namespace dorvex {

// Paths are byte strings taken unchanged from the arguments; each is non-empty.
struct Args {
  std::string source;
  std::string index;
  std::optional<std::string> target;

  bool operator==(const Args&) const = default;
};

// Parses the process arguments. For help, version and every command-line
// error it prints its text, flushes and ends the process itself (status 0
// or 2); when it returns, the Args are complete.
Args parse_args(int argc, char** argv);

}  // namespace dorvex
