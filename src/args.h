// The command line: SOURCE INDEX [TARGET], help and version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// The pure core of parse_args, for callers that print and exit themselves.

enum class OutputTarget { Out, Err };

// The text to write instead of running, and the status to end with.
struct ParseExit {
  OutputTarget stream;
  std::string text;
  int status;

  bool operator==(const ParseExit&) const = default;
};

using ParseOutcome = std::variant<Args, ParseExit>;

// Whether each stream gets styled text.
struct Styling {
  bool out = false;
  bool err = false;
};

// `argv` holds every process argument, the program path first (it may be
// missing altogether).
ParseOutcome parse_command_line(const std::vector<std::string>& argv, Styling styling);

// The variables that decide styling; std::nullopt for an unset one.
struct StyleEnvironment {
  std::optional<std::string> clicolor_force;
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor;
  std::optional<std::string> term;
  std::optional<std::string> ci;

  static StyleEnvironment from_process();
};

bool use_styling(const StyleEnvironment& env, bool stream_is_terminal);

// The name usage lines show: the file-name part of the program path when
// it has one and it is UTF-8, else "dorvex".
std::string program_name(std::string_view program_path);

}  // namespace dorvex
