/*
 * Turns the command line into either the paths of a run or a text to print with an exit status.
 * The walk goes left to right, and the first argument that asks for help or the version, or that
 * cannot be accepted, ends it; missing values are noticed only after the last argument.
 * `parse_command_line` neither prints nor exits, which leaves both to `parse_args`. Styling is
 * decided for each output stream by itself and only adds escape sequences around the same words.
 */
#include "args.h"

#include <cstdlib>
#include <span>
#include <utility>

#include "platform/jaro.h"
#include "platform/paths.h"
#include "platform/term_output.h"
#include "platform/utf8.h"

namespace dorvex {

namespace {

constexpr int kUsageError = 2;
constexpr double kSimilarEnough = 0.7;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kHeading = "\x1b[1;4m";
constexpr std::string_view kErrorLabel = "\x1b[1;31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kGreen = "\x1b[32m";

// Wraps stretches of text in a style, or leaves them plain.
class Painter {
 public:
  explicit Painter(bool enabled) : enabled_(enabled) {}

  // The reset ends every style at once, so painted pieces are joined, not nested: an outer style
  // would stop at the inner reset.
  std::string operator()(std::string_view style, std::string_view text) const {
    std::string painted;
    if (enabled_) painted.append(style);
    painted.append(text);
    if (enabled_) painted.append(kReset);
    return painted;
  }

 private:
  bool enabled_;
};

std::string usage_line(std::string_view bin, const Painter& paint) {
  return paint(kHeading, "Usage:") + " " + paint(kBold, bin) + " <SOURCE> <INDEX> [TARGET]\n";
}

std::string help_screen(std::string_view bin, const Painter& paint) {
  return usage_line(bin, paint) + "\n" + paint(kHeading, "Arguments:") +
         "\n"
         "  <SOURCE>  the data to be backed up\n"
         "  <INDEX>   the index used to determine which files have been modified\n"
         "  [TARGET]  where your backup will be stored\n"
         "\n" +
         paint(kHeading, "Options:") + "\n  " + paint(kBold, "-h") + ", " + paint(kBold, "--help") +
         "     Print help\n  " + paint(kBold, "-V") + ", " + paint(kBold, "--version") +
         "  Print version\n";
}

// "error: {message}", then the tip and the usage line when given, then the
// pointer to --help.
std::string error_text(std::string_view message, std::string_view tip, std::string_view usage,
                       const Painter& paint) {
  // Message, tip and usage arrive already painted and go in as they are; the usage line brings its
  // own newline.
  std::string text = paint(kErrorLabel, "error:") + " " + std::string(message) + "\n";
  if (!tip.empty()) text += "\n  " + paint(kGreen, "tip:") + " " + std::string(tip) + "\n";
  if (!usage.empty()) text.append("\n").append(usage);
  return text + "\nFor more information, try '" + paint(kBold, "--help") + "'.\n";
}

// The option an unknown long option was probably meant to be, if any.
std::optional<std::string_view> similar_option(std::string_view name) {
  // Both scores are needed before choosing: the closer name wins and a tie goes to --help.
  // "verbose" scores about 0.74 against "version" and about 0.46 against "help", so --verbose is
  // answered with --version.
  double help = jaro_similarity(name, "help");
  double version = jaro_similarity(name, "version");
  if (help > kSimilarEnough && help >= version) return "--help";
  if (version > kSimilarEnough) return "--version";
  return std::nullopt;
}

// The left-to-right walk over the arguments after the program path.
class Parser {
 public:
  // Good for one parse: the collected values and the end-of-options mark are not reset.
  Parser(std::string bin, Styling styling) : bin_(std::move(bin)), styling_(styling) {}

  ParseOutcome parse(std::span<const std::string> arguments) {
    for (const std::string& argument : arguments) {
      // Stopping at the first ending means `--help` alone prints the help instead of complaining
      // of missing paths, while in `-x --help` the error for -x wins.
      if (std::optional<ParseExit> ending = take(argument)) return *ending;
    }
    if (values_.size() < 2) return missing_arguments();
    Args args{values_[0], values_[1], std::nullopt};
    if (values_.size() == 3) args.target = values_[2];
    return args;
  }

 private:
  static constexpr std::string_view kValueNames[] = {"<SOURCE>", "<INDEX>", "[TARGET]"};

  std::optional<ParseExit> take(const std::string& argument) {
    // A lone "-" is a value, and so is everything after "--", even "--help" or a second "--". An
    // empty argument also goes this way and is refused there.
    if (options_ended_ || argument == "-" || !argument.starts_with('-'))
      return take_value(argument);
    if (argument == "--") {
      options_ended_ = true;
      return std::nullopt;
    }
    if (argument.starts_with("--")) return take_long_option(argument);
    return take_short_option(argument);
  }

  std::optional<ParseExit> take_value(const std::string& value) {
    // The count is tested first: it keeps the index into `kValueNames` at 2 or below, and a fourth
    // argument is reported as unexpected even when empty.
    if (values_.size() == 3) return unexpected_argument(value, "");
    if (value.empty()) return empty_value(kValueNames[values_.size()]);
    values_.push_back(value);
    return std::nullopt;
  }

  std::optional<ParseExit> take_long_option(std::string_view option) {
    if (option == "--help") return help();
    if (option == "--version") return version();
    // The caller has seen the leading "--", so two characters can be cut. Only exact spellings
    // were accepted above; "--help=x" lands here and gets the tip for --help.
    if (std::optional<std::string_view> similar = similar_option(option.substr(2))) {
      return unexpected_argument(
          option, "a similar argument exists: '" + err_paint()(kGreen, *similar) + "'");
    }
    return unexpected_option(option);
  }

  // A cluster such as -xyz is decided by its first letter alone.
  std::optional<ParseExit> take_short_option(std::string_view cluster) {
    // The hyphen plus one whole character, so that the error does not quote half of a multibyte
    // letter: for "-éa" that is three bytes. "-hx" prints the help, "-xh" fails on "-x".
    std::string_view option = cluster.substr(0, 1 + decode_utf8_at(cluster, 1).length);
    if (option == "-h") return help();
    if (option == "-V") return version();
    return unexpected_option(option);
  }

  ParseExit help() const {
    return {OutputTarget::Out, help_screen(bin_, Painter(styling_.out)), 0};
  }

  // Joined at compile time, so `DORVEX_VERSION` must be a string literal.
  static ParseExit version() { return {OutputTarget::Out, "dorvex " DORVEX_VERSION "\n", 0}; }

  ParseExit unexpected_option(std::string_view option) const {
    Painter paint = err_paint();
    // The suggested form works because `take` treats whatever follows "--" as a value.
    std::string tip = "to pass '" + paint(kYellow, option) + "' as a value, use '" +
                      paint(kGreen, "-- " + std::string(option)) + "'";
    return unexpected_argument(option, tip);
  }

  ParseExit unexpected_argument(std::string_view argument, std::string_view tip) const {
    Painter paint = err_paint();
    std::string message = "unexpected argument '" + paint(kYellow, argument) + "' found";
    return error(error_text(message, tip, usage_line(bin_, paint), paint));
  }

  ParseExit empty_value(std::string_view value_name) const {
    Painter paint = err_paint();
    std::string message =
        "a value is required for '" + paint(kBold, value_name) + "' but none was supplied";
    return error(error_text(message, "", "", paint));
  }

  ParseExit missing_arguments() const {
    Painter paint = err_paint();
    std::string message = "the following required arguments were not provided:";
    // Values fill up in order, so the missing names start at the count already held: with one
    // value given, only <INDEX> is listed.
    for (size_t i = values_.size(); i < 2; ++i) message += "\n  " + paint(kGreen, kValueNames[i]);
    return error(error_text(message, "", usage_line(bin_, paint), paint));
  }

  static ParseExit error(std::string text) {
    return {OutputTarget::Err, std::move(text), kUsageError};
  }

  Painter err_paint() const { return Painter(styling_.err); }

  std::string bin_;
  Styling styling_;
  std::vector<std::string> values_;
  bool options_ended_ = false;
};

// Keeps unset apart from set but empty, which `use_styling` treats differently.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_and_not(const std::optional<std::string>& value, std::string_view unwanted) {
  return value && *value != unwanted;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& argv, Styling styling) {
  std::string bin = argv.empty() ? "dorvex" : program_name(argv.front());
  std::span<const std::string> arguments(argv);
  // Guarded because `subspan(1)` of an empty span is undefined.
  if (!arguments.empty()) arguments = arguments.subspan(1);
  return Parser(std::move(bin), styling).parse(arguments);
}

Args parse_args(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  StyleEnvironment env = StyleEnvironment::from_process();
  Styling styling{use_styling(env, out_stream().is_terminal()),
                  use_styling(env, err_stream().is_terminal())};
  ParseOutcome outcome = parse_command_line(arguments, styling);
  // Only complete arguments return to the caller; any other outcome is written to its stream and
  // ends the process, with 0 for help and version and 2 for errors.
  if (Args* args = std::get_if<Args>(&outcome)) return std::move(*args);
  const ParseExit& ending = std::get<ParseExit>(outcome);
  (ending.stream == OutputTarget::Out ? out_stream() : err_stream()).write(ending.text);
  exit_process(ending.status);
}

StyleEnvironment StyleEnvironment::from_process() {
  return {env_value("CLICOLOR_FORCE"), env_value("NO_COLOR"), env_value("CLICOLOR"),
          env_value("TERM"), env_value("CI")};
}

// The order is the precedence: CLICOLOR_FORCE, even when empty, beats a redirected stream and
// NO_COLOR unless it is "0". An empty NO_COLOR counts as unset. On a terminal, one positive sign
// is still needed: a TERM other than "dumb", or CLICOLOR or CI being set.
bool use_styling(const StyleEnvironment& env, bool stream_is_terminal) {
  if (set_and_not(env.clicolor_force, "0")) return true;
  if (!stream_is_terminal) return false;
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor == "0") return false;
  return set_and_not(env.term, "dumb") || env.clicolor || env.ci;
}

std::string program_name(std::string_view program_path) {
  // The last component that names something, as "a/b/", "a/b/." and "a/b"
  // all name b; "..", "." and "/" name nothing.
  std::string_view last;
  while (std::optional<std::string_view> component = next_component(program_path))
    last = *component;
  // The name is printed in the usage line, so one that is not valid UTF-8 gives way to the fixed
  // name.
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return "dorvex";
  return std::string(last);
}

}  // namespace dorvex
