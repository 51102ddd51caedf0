// The command line of the built program: texts on both streams, statuses.
#include <gtest/gtest.h>

#include <regex>

#include "support/cli_texts.h"
#include "support/harness.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::RunOptions;
using test::RunResult;

using test::help_text;
using test::kMoreInfo;

std::string usage(const std::string& bin) {
  return test::usage_line(bin);
}

struct ErrorRow {
  std::vector<std::string> args;
  std::string text;  // with "{usage}" for the usage line
};

// Other tests pick rows by position, [1] for a missing index and [3] for --foo, so new rows belong
// at the end.
const std::vector<ErrorRow>& error_rows() {
  static const std::vector<ErrorRow> rows = {
      {{},
       "error: the following required arguments were not provided:\n  <SOURCE>\n  <INDEX>\n\n"
       "{usage}"},
      {{"a"}, "error: the following required arguments were not provided:\n  <INDEX>\n\n{usage}"},
      {{"a", "b", "c", "d"}, "error: unexpected argument 'd' found\n\n{usage}"},
      {{"--foo"},
       "error: unexpected argument '--foo' found\n\n"
       "  tip: to pass '--foo' as a value, use '-- --foo'\n\n{usage}"},
      {{"a", "-xyz"},
       "error: unexpected argument '-x' found\n\n"
       "  tip: to pass '-x' as a value, use '-- -x'\n\n{usage}"},
      {{"--hepl"},
       "error: unexpected argument '--hepl' found\n\n"
       "  tip: a similar argument exists: '--help'\n\n{usage}"},
      {{"--versoin"},
       "error: unexpected argument '--versoin' found\n\n"
       "  tip: a similar argument exists: '--version'\n\n{usage}"},
      {{"", "-h"}, "error: a value is required for '<SOURCE>' but none was supplied\n"},
      {{"a", ""}, "error: a value is required for '<INDEX>' but none was supplied\n"},
      {{"a", "b", ""}, "error: a value is required for '[TARGET]' but none was supplied\n"},
  };
  return rows;
}

// Puts the usage line for bin in place of the 7 characters of {usage}. The empty-value rows have
// no such mark; for them the search gives npos and the text goes on unchanged to the closing hint.
std::string expected_error(const ErrorRow& row, const std::string& bin) {
  std::string text = row.text;
  size_t at = text.find("{usage}");
  if (at != std::string::npos) text.replace(at, 7, usage(bin));
  return text + kMoreInfo;
}

RunResult run_with(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
  RunOptions options;
  options.args = std::move(args);
  // The extra settings go after those already in options.env, so they add to the list rather than
  // replace it.
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  return test::run(options);
}

std::string strip_escapes(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(CliEndToEnd, HelpGoesToStandardOutput) {
  for (const char* option : {"-h", "--help"}) {
    // The second list puts the option after all three values, where it must still win over running
    // a backup.
    for (std::vector<std::string> args :
         {std::vector<std::string>{option}, {"a", "b", "c", option}}) {
      RunResult result = run_with(args);
      EXPECT_EQ(result.out, help_text("dorvex")) << option;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    }
  }
}

TEST(CliEndToEnd, VersionGoesToStandardOutput) {
  for (const char* option : {"-V", "--version"}) {
    RunResult result = run_with({"a", option});
    EXPECT_EQ(result.out, "dorvex 0.1.0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST(CliEndToEnd, EachErrorHasItsTextAndStatusTwo) {
  for (const ErrorRow& row : error_rows()) {
    RunResult result = run_with(row.args);
    EXPECT_EQ(result.err, expected_error(row, "dorvex")) << ::testing::PrintToString(row.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 2);
  }
}

TEST(CliEndToEnd, AnotherProgramNameChangesUsageLinesOnly) {
  test::TempDir dir;
  // The link starts the same program under another file name, which is enough to change what the
  // usage line shows. The version text has to stay as it was.
  test::make_symlink(DORVEX_BIN, dir / "bk");
  RunOptions options;
  options.program = dir / "bk";
  options.args = {"--help"};
  EXPECT_EQ(test::run(options).out, help_text("bk"));
  options.args = {"--version"};
  EXPECT_EQ(test::run(options).out, "dorvex 0.1.0\n");
  options.args = {"a"};
  RunResult result = test::run(options);
  EXPECT_EQ(result.err, expected_error(error_rows()[1], "bk"));
  EXPECT_EQ(result.status, 2);
}

TEST(CliEndToEnd, ProgramNameThatIsNotUtf8ShowsAsDorvex) {
  RunOptions options;
  // argv0 is set apart from the program that is started, so the name can hold bytes that are not
  // UTF-8 without such a file existing.
  options.argv0 = "/somewhere/b\xff\xfek";
  options.args = {"-h"};
  EXPECT_EQ(test::run(options).out, help_text("dorvex"));
}

TEST(CliEndToEnd, ForcedStylingOnlyAddsEscapeSequences) {
  const std::vector<std::string> force = {"CLICOLOR_FORCE=1"};
  RunResult help = run_with({"-h"}, force);
  // Proves that styling was really applied; without it, plain output would pass the comparison
  // after the escapes are removed.
  EXPECT_NE(help.out, help_text("dorvex"));
  EXPECT_EQ(strip_escapes(help.out), help_text("dorvex"));
  EXPECT_EQ(help.status, 0);
  for (const ErrorRow& row : error_rows()) {
    RunResult result = run_with(row.args, force);
    EXPECT_NE(result.err, expected_error(row, "dorvex"));
    EXPECT_EQ(strip_escapes(result.err), expected_error(row, "dorvex"));
    EXPECT_EQ(result.status, 2);
  }
  EXPECT_EQ(run_with({"-V"}, force).out, "dorvex 0.1.0\n");
}

TEST(CliEndToEnd, PipesGetPlainTextUnlessStylingIsForced) {
  // The last three settings speak for colours, but only on a terminal. The streams here are pipes
  // and CLICOLOR_FORCE=0 does not force, so the output stays plain.
  const std::vector<std::string> colourful = {"CLICOLOR_FORCE=0", "CLICOLOR=1", "CI=true",
                                              "TERM=xterm-256color"};
  EXPECT_EQ(run_with({"-h"}, colourful).out, help_text("dorvex"));
  EXPECT_EQ(run_with({"--foo"}, colourful).err, expected_error(error_rows()[3], "dorvex"));
}

TEST(CliEndToEnd, ClosedStandardErrorKeepsTheStatus) {
  // Without arguments the program has an error to report and nowhere to write it. The status must
  // still be 2, and the text must not turn up on standard output instead.
  RunOptions options;
  options.close_stderr = true;
  RunResult result = test::run(options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace dorvex
