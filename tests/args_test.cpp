/*
 * Checks the command-line parser in process, along with the program name, similarity and styling
 * helpers. Tables pair argument lists with the outcome they must give: the parsed Args, or a
 * ParseExit with its stream, text and status. Expected error texts are assembled from one usage
 * line and one closing hint, so a row names only what varies. The table of ending cases serves two
 * tests, one plain and one styled with the escapes removed, so a new row is checked both ways.
 */
#include "args.h"
#include "support/cli_texts.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/jaro.h"

namespace dorvex {
namespace {

// Globals in one file are set up from top to bottom, so kUsage has to stay above the error texts
// built from it.
const std::string kUsage = test::usage_line("dorvex");
const std::string kHelp = test::help_text("dorvex");
using test::kMoreInfo;

// The parser takes a whole argv, so a program path goes in front; its last part is the name the
// usage lines show. The list is taken by value, which leaves the caller's table row alone.
ParseOutcome parse(std::vector<std::string> arguments, Styling styling = {}) {
  arguments.insert(arguments.begin(), "/usr/bin/dorvex");
  return parse_command_line(arguments, styling);
}

// Removes only sequences that end in m, which set colour and weight. Any other escape would stay
// and fail the comparison.
std::string strip_escapes(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

ParseExit error(const std::string& text) {
  return {OutputTarget::Err, text, 2};
}

// For -xyz the caller passes -x, the part the parser objects to. The usage line ends with a
// newline and kMoreInfo starts with one, which leaves a blank line between them.
std::string unexpected(const std::string& argument) {
  return "error: unexpected argument '" + argument + "' found\n\n  tip: to pass '" + argument +
         "' as a value, use '-- " + argument + "'\n\n" + kUsage + kMoreInfo;
}

std::string similar(const std::string& argument, const std::string& option) {
  return "error: unexpected argument '" + argument +
         "' found\n\n  tip: a similar argument exists: '" + option + "'\n\n" + kUsage + kMoreInfo;
}

std::string empty_value(const std::string& name) {
  return "error: a value is required for '" + name + "' but none was supplied\n" + kMoreInfo;
}

const std::string kMissingBoth =
    "error: the following required arguments were not provided:\n  <SOURCE>\n  <INDEX>\n\n" +
    kUsage + kMoreInfo;
const std::string kMissingIndex =
    "error: the following required arguments were not provided:\n  <INDEX>\n\n" + kUsage +
    kMoreInfo;
// No tip follows: d does not start with a dash, and putting -- before it would not help.
const std::string kFourth = "error: unexpected argument 'd' found\n\n" + kUsage + kMoreInfo;

struct AcceptedCase {
  std::vector<std::string> arguments;
  Args expected;
};

TEST(ParseCommandLine, AcceptedLinesGiveTheirArgs) {
  const std::string invalid_utf8 = "\xff\xfe/x\x80";
  // Only the first -- ends the options. In a -- -- -V the second one is therefore the index and -V
  // the target. A lone - is an ordinary value, and paths and bytes that are not UTF-8 come through
  // unchanged.
  const AcceptedCase cases[] = {
      {{"src", "idx"}, {"src", "idx", std::nullopt}},
      {{"src", "idx", "dst"}, {"src", "idx", "dst"}},
      {{"-", "idx"}, {"-", "idx", std::nullopt}},
      {{"--", "-src", "--idx", "-h"}, {"-src", "--idx", "-h"}},
      {{"a", "--", "--", "-V"}, {"a", "--", "-V"}},
      {{"a", "--", "b"}, {"a", "b", std::nullopt}},
      {{"./rel/../x/", "/abs//y"}, {"./rel/../x/", "/abs//y", std::nullopt}},
      {{invalid_utf8, "i d x"}, {invalid_utf8, "i d x", std::nullopt}},
  };
  for (const AcceptedCase& c : cases) {
    ParseOutcome outcome = parse(c.arguments);
    // std::get would throw on the wrong alternative, so this assertion has to come first.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(std::get<Args>(outcome), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

struct EndingCase {
  std::vector<std::string> arguments;
  ParseExit expected;
};

// Arguments are judged from left to right and the first that settles the matter wins: -h before
// --foo gives help, --foo before -h gives the error. Missing values are reported only once the
// line is used up, so a -h is still help. An empty argument is a missing value in the first three
// places but an unexpected one in the fourth. Short options are read by character, not by byte, so
// both bytes of \xc3\xa9 are reported together.
std::vector<EndingCase> ending_cases() {
  const ParseExit help{OutputTarget::Out, kHelp, 0};
  const ParseExit version{OutputTarget::Out, "dorvex 0.1.0\n", 0};
  return {
      {{"-h"}, help},
      {{"--help"}, help},
      {{"a", "-h"}, help},
      {{"a", "b", "c", "--help"}, help},
      {{"-hx"}, help},
      {{"-h", "--foo"}, help},
      {{"-V"}, version},
      {{"--version"}, version},
      {{"a", "b", "-V"}, version},
      {{"-Vh"}, version},
      {{"-V", "-h"}, version},
      {{}, error(kMissingBoth)},
      {{"a"}, error(kMissingIndex)},
      {{"--", "a"}, error(kMissingIndex)},
      {{"--", "-h"}, error(kMissingIndex)},
      {{"a", "b", "c", "d"}, error(kFourth)},
      {{"a", "b", "c", "d", "-h"}, error(kFourth)},
      {{"a", "b", "c", "", "-h"},
       error("error: unexpected argument '' found\n\n" + kUsage + kMoreInfo)},
      {{"--foo"}, error(unexpected("--foo"))},
      {{"--foo", "-h"}, error(unexpected("--foo"))},
      {{"a", "b", "--foo"}, error(unexpected("--foo"))},
      {{"--help=1x"}, error(similar("--help=1x", "--help"))},
      {{"---"}, error(unexpected("---"))},
      {{"-x"}, error(unexpected("-x"))},
      {{"-xyz", "-h"}, error(unexpected("-x"))},
      {{"-xh"}, error(unexpected("-x"))},
      {{"a", "b", "c", "-v"}, error(unexpected("-v"))},
      {{"-H"}, error(unexpected("-H"))},
      {{"-\xc3\xa9h"}, error(unexpected("-\xc3\xa9"))},
      {{"--hepl"}, error(similar("--hepl", "--help"))},
      {{"--helpp"}, error(similar("--helpp", "--help"))},
      {{"--HELP"}, error(unexpected("--HELP"))},
      {{"--verison"}, error(similar("--verison", "--version"))},
      {{"--vers"}, error(similar("--vers", "--version"))},
      {{"--xyz"}, error(unexpected("--xyz"))},
      {{""}, error(empty_value("<SOURCE>"))},
      {{"", "-h"}, error(empty_value("<SOURCE>"))},
      {{"a", ""}, error(empty_value("<INDEX>"))},
      {{"a", "b", ""}, error(empty_value("[TARGET]"))},
      {{"--", ""}, error(empty_value("<SOURCE>"))},
      {{"a", "", "--foo"}, error(empty_value("<INDEX>"))},
  };
}

TEST(ParseCommandLine, HelpVersionAndErrorsGiveTheirTextAndStatus) {
  for (const EndingCase& c : ending_cases()) {
    ParseOutcome outcome = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome))
        << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(std::get<ParseExit>(outcome), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

TEST(ParseCommandLine, StyledTextsAreThePlainTextsWithEscapes) {
  for (const EndingCase& c : ending_cases()) {
    ParseOutcome outcome = parse(c.arguments, {true, true});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const ParseExit& styled = std::get<ParseExit>(outcome);
    EXPECT_EQ(styled.stream, c.expected.stream);
    EXPECT_EQ(styled.status, c.expected.status);
    EXPECT_EQ(strip_escapes(styled.text), c.expected.text) << ::testing::PrintToString(c.arguments);
    bool is_version = c.expected.text == "dorvex 0.1.0\n";
    // Without this check a parser that ignored styling would pass the comparison above. The
    // version text is the exception and must stay plain.
    EXPECT_EQ(styled.text != c.expected.text, !is_version) << ::testing::PrintToString(c.arguments);
  }
}

// Each styled stretch ends with the reset sequence; value names stay plain.
TEST(ParseCommandLine, StylesTheStretchesOfHelpAndErrors) {
  const std::string b = "\x1b[1m", u = "\x1b[1;4m", red = "\x1b[1;31m", y = "\x1b[33m",
                    g = "\x1b[32m", r = "\x1b[0m";
  const std::string usage =
      u + "Usage:" + r + " " + b + "dorvex" + r + " <SOURCE> <INDEX> [TARGET]\n";
  const std::string more = "\nFor more information, try '" + b + "--help" + r + "'.\n";
  // Padding counts visible characters only: "-h, --help" takes 10 and gets 5 spaces, "-V,
  // --version" takes 13 and gets 2, so both descriptions start in the same column.
  EXPECT_EQ(std::get<ParseExit>(parse({"-h"}, {true, false})).text,
            usage + "\n" + u + "Arguments:" + r +
                "\n"
                "  <SOURCE>  the data to be backed up\n"
                "  <INDEX>   the index used to determine which files have been modified\n"
                "  [TARGET]  where your backup will be stored\n\n" +
                u + "Options:" + r + "\n  " + b + "-h" + r + ", " + b + "--help" + r +
                "     Print help\n  " + b + "-V" + r + ", " + b + "--version" + r +
                "  Print version\n");
  Styling err_only{false, true};
  // Yellow marks what the user typed; green marks what is suggested or, further down, still
  // missing.
  EXPECT_EQ(std::get<ParseExit>(parse({"--foo"}, err_only)).text,
            red + "error:" + r + " unexpected argument '" + y + "--foo" + r + "' found\n\n  " + g +
                "tip:" + r + " to pass '" + y + "--foo" + r + "' as a value, use '" + g +
                "-- --foo" + r + "'\n\n" + usage + more);
  EXPECT_EQ(std::get<ParseExit>(parse({"--hlep"}, err_only)).text,
            red + "error:" + r + " unexpected argument '" + y + "--hlep" + r + "' found\n\n  " + g +
                "tip:" + r + " a similar argument exists: '" + g + "--help" + r + "'\n\n" + usage +
                more);
  EXPECT_EQ(std::get<ParseExit>(parse({}, err_only)).text,
            red + "error:" + r + " the following required arguments were not provided:\n  " + g +
                "<SOURCE>" + r + "\n  " + g + "<INDEX>" + r + "\n\n" + usage + more);
  EXPECT_EQ(std::get<ParseExit>(parse({"a", ""}, err_only)).text,
            red + "error:" + r + " a value is required for '" + b + "<INDEX>" + r +
                "' but none was supplied\n" + more);
}

// The first two calls turn on only the flag of the stream that is not written to, so the text must
// be the plain one.
TEST(ParseCommandLine, StylingFollowsTheReceivingStream) {
  EXPECT_EQ(std::get<ParseExit>(parse({"-h"}, {false, true})).text, kHelp);
  EXPECT_EQ(std::get<ParseExit>(parse({"--foo"}, {true, false})).text, unexpected("--foo"));
  EXPECT_EQ(std::get<ParseExit>(parse({"-V"}, {true, true})).text, "dorvex 0.1.0\n");
}

TEST(ParseCommandLine, UsageLinesNameTheProgramFile) {
  std::vector<std::string> argv = {"./tools/backup", "--foo"};
  std::string text = std::get<ParseExit>(parse_command_line(argv, {})).text;
  EXPECT_NE(text.find("\nUsage: backup <SOURCE>"), std::string::npos) << text;
  argv = {"/opt/bk", "-h"};
  EXPECT_TRUE(std::get<ParseExit>(parse_command_line(argv, {})).text.starts_with("Usage: bk <"));
  argv = {"/opt/bk", "-V"};
  EXPECT_EQ(std::get<ParseExit>(parse_command_line(argv, {})).text, "dorvex 0.1.0\n");
  // Without argv[0] the name falls back to dorvex, and the empty list counts as a line with both
  // values missing.
  argv = {};
  EXPECT_EQ(std::get<ParseExit>(parse_command_line(argv, {})).text, kMissingBoth);
}

TEST(ProgramName, IsTheFileNamePartWhenThereIsOne) {
  // Trailing slashes and . parts are skipped, so a//bk//./ gives bk. A path with no file name
  // left, one ending in .., or a name that is not valid UTF-8 falls back to dorvex.
  const std::pair<std::string, std::string> cases[] = {
      {"dorvex", "dorvex"},
      {"/usr/bin/bk", "bk"},
      {"./bk", "bk"},
      {"a/bk/", "bk"},
      {"a/bk/.", "bk"},
      {"a//bk//./", "bk"},
      {"b\xc3\xa4k", "b\xc3\xa4k"},
      {"", "dorvex"},
      {"/", "dorvex"},
      {".", "dorvex"},
      {"a/..", "dorvex"},
      {"..", "dorvex"},
      {"/x/b\xffk", "dorvex"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(program_name(path), expected) << path;
}

// The score is the mean of three shares: the characters matched in each word, and the matches that
// are in order. MARTHA and MARHTA match in all 6 with one swapped pair, giving (1 + 1 + 5/6) / 3 =
// 0.944444. For vers and version 4 characters match, giving (1 + 4/7 + 1) / 3 = 0.857143.
TEST(JaroSimilarity, KnownPairs) {
  EXPECT_NEAR(jaro_similarity("MARTHA", "MARHTA"), 0.944444, 1e-6);
  EXPECT_NEAR(jaro_similarity("DIXON", "DICKSONX"), 0.766667, 1e-6);
  EXPECT_NEAR(jaro_similarity("JELLYFISH", "SMELLYFISH"), 0.896296, 1e-6);
  EXPECT_NEAR(jaro_similarity("hepl", "help"), 0.916667, 1e-6);
  EXPECT_NEAR(jaro_similarity("helpp", "help"), 0.933333, 1e-6);
  EXPECT_NEAR(jaro_similarity("vers", "version"), 0.857143, 1e-6);
  EXPECT_EQ(jaro_similarity("xyz", "help"), 0.0);
  EXPECT_EQ(jaro_similarity("help", "help"), 1.0);
  // Two empty words count as equal; the formula alone would divide zero by zero.
  EXPECT_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_EQ(jaro_similarity("", "help"), 0.0);
  // Characters, not bytes: the two-byte letter counts once.
  EXPECT_NEAR(jaro_similarity("h\xc3\xa9lp", "help"), 0.833333, 1e-6);
}

TEST(JaroSimilarity, IsSymmetric) {
  EXPECT_DOUBLE_EQ(jaro_similarity("DICKSONX", "DIXON"), jaro_similarity("DIXON", "DICKSONX"));
  EXPECT_DOUBLE_EQ(jaro_similarity("version", "help"), jaro_similarity("help", "version"));
}

struct StyleCase {
  StyleEnvironment env;
  bool terminal;
  bool styled;
};

TEST(UseStyling, DecidesFromEnvironmentAndTerminal) {
  using E = StyleEnvironment;
  const auto no = std::nullopt;
  // The first value in E forces styling even without a terminal, unless it is "0"; an empty one
  // forces too. Otherwise no terminal means no styling. On a terminal a non-empty second value
  // turns it off, and so does a third of "0", while a third that is "1" or empty turns it on even
  // for dumb. Failing those, a fourth that is dumb or unset means plain, unless the fifth is set,
  // even to an empty string.
  const StyleCase cases[] = {
      {E{}, false, false},
      {E{}, true, false},  // no TERM, CLICOLOR or CI: nothing says colours work
      {E{"1", no, no, no, no}, false, true},
      {E{"", no, no, no, no}, false, true},
      {E{"yes", "1", "0", "dumb", no}, false, true},
      {E{"0", no, no, "xterm", no}, false, false},
      {E{"0", no, no, "xterm", no}, true, true},
      {E{no, no, no, "xterm", no}, true, true},
      {E{no, no, no, "xterm", no}, false, false},
      {E{no, no, no, "dumb", no}, true, false},
      {E{no, no, no, "", no}, true, true},
      {E{no, no, no, "dumb", "true"}, true, true},
      {E{no, no, no, no, ""}, true, true},
      {E{no, no, "1", "dumb", no}, true, true},
      {E{no, no, "", no, no}, true, true},
      {E{no, no, "0", "xterm", "true"}, true, false},
      {E{no, "1", no, "xterm", no}, true, false},
      {E{no, "", no, "xterm", no}, true, true},
      {E{no, "1", "1", "xterm", "true"}, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(use_styling(cases[i].env, cases[i].terminal), cases[i].styled) << "case " << i;
  }
}

TEST(ParseArgs, ReturnsTheArgsOfAValidLine) {
  std::string words[] = {"dorvex", "src", "idx", "dst"};
  // The array has no null pointer at its end, so the count alone bounds it. The call with 3 must
  // not pick up dst.
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data()};
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(parse_args(4, argv), (Args{"src", "idx", "dst"}));
  EXPECT_EQ(parse_args(3, argv), (Args{"src", "idx", std::nullopt}));
}

}  // namespace
}  // namespace dorvex
