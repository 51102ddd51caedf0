// contrib/: the unattended wrapper run against the built program on real
// trees (its log, its mount checks, its statuses), and the systemd units
// checked by systemd-analyze.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "support/harness.h"
#include "support/mount.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::RunOptions;
using test::RunResult;
using test::TempDir;

const std::string kContrib = DORVEX_SOURCE_DIR "/contrib";
const std::string kWrapper = kContrib + "/dorvex-cron";
// Differs from the 2 and 20 that dorvex returns in the tests below, so a caller can tell that the
// backup never began.
constexpr int kNotMountedStatus = 10;

RunResult run_wrapper(std::vector<std::string> args) {
  RunOptions options;
  options.program = kWrapper;
  options.args = std::move(args);
  options.env.push_back(std::string("DORVEX=") + DORVEX_BIN);
  // Were the wrapper to leave standard input to dorvex, the prompt would
  // wait on this open pipe until the harness gives up.
  options.keep_stdin_open = true;
  options.timeout = std::chrono::seconds(20);
  return test::run(options);
}

// Splits at newlines only, so a carriage return left in the log stays inside its line. A newline
// at the end gives no extra empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The finished bar is 80 columns wide for a one-digit n: 3 for 5/5, 2 for the space and bracket,
// 73 dashes and 2 for the closing >]. With two digits it would come to 82.
std::string final_progress_line(int n) {
  return std::to_string(n) + "/" + std::to_string(n) + " [" + std::string(73, '-') + ">]";
}

// A small source: two files, a directory, and a named pipe, which cannot be
// copied and so gives a warning on every run.
struct Trees {
  // dir has to come before the paths made from it, since members are set up in this order.
  TempDir dir;
  std::string source = dir / "source";
  std::string index = dir / "index";
  std::string target = dir / "target";
  // The log has a directory of its own, so that writing it does not disturb the snapshots taken of
  // dir.
  TempDir log_dir;
  std::string log = log_dir / "dorvex.log";

  Trees() {
    test::write_file(source + "/a", "alpha");
    test::write_file(source + "/d/b", "beta");
    test::make_fifo(source + "/p");
    // The target is made beforehand so that a mount check finds a plain directory there; the index
    // is left for the run to create.
    test::make_dir(target);
  }
};

TEST(Wrapper, LogKeepsEachLineInItsFinalStateAndTheWarnings) {
  Trees trees;
  RunResult first = run_wrapper({"-l", trees.log, trees.source, trees.index, trees.target});
  ASSERT_FALSE(first.timed_out) << "dorvex waited for a confirmation on standard input";
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(test::read_file(trees.target + "/d/b"), "beta");

  std::string log = test::read_file(trees.log);
  // Redraws of the progress line are separated by carriage returns; the wrapper must keep only the
  // last state of each line.
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  std::vector<std::string> lines = lines_of(log);
  ASSERT_GE(lines.size(), 3u) << log;
  EXPECT_TRUE(std::regex_match(
      lines.front(),
      std::regex("dorvex-cron: [0-9T:-]+Z starting: .*/dorvex .*/source .*/index .*/target")))
      << lines.front();
  EXPECT_EQ(lines.back(), "dorvex-cron: exit status 0");

  // Five changes: the root, a, d, d/b and p. The progress line is cut only
  // by the warning below it, and each piece holds its last redraw whole.
  const std::regex progress(" *[0-9]+/5 \\[-*> *\\]");
  const std::string warning =
      "[warn] couldn't copy file from \"" + trees.source + "/p\" to \"" + trees.target + "/p\": ";
  std::vector<std::string> progress_lines;
  int warnings = 0;
  for (const std::string& line : lines) {
    if (line.find("/5 [") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, progress) && line.size() == 80) << line;
      progress_lines.push_back(line);
    }
    if (line.starts_with(warning)) ++warnings;
  }
  EXPECT_EQ(warnings, 1) << log;
  ASSERT_EQ(progress_lines.size(), 2u) << log;
  EXPECT_EQ(progress_lines.back(), final_progress_line(5));

  // The first run could not copy p, so p is the one change left and the bar ends at 1/1. The
  // search below starts at log.size() so that only text added by this run can match.
  RunResult second = run_wrapper({"-l", trees.log, trees.source, trees.index, trees.target});
  EXPECT_EQ(second.status, 0);
  std::string both = test::read_file(trees.log);
  EXPECT_TRUE(both.starts_with(log)) << "the second run did not append";
  EXPECT_NE(both.find(final_progress_line(1), log.size()), std::string::npos) << both;
}

TEST(Wrapper, WithoutALogWritesTheFinalLinesToStandardError) {
  Trees trees;
  RunResult result = run_wrapper({trees.source, trees.index, trees.target});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err.find('\r'), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("\n" + final_progress_line(5) + "\n"), std::string::npos) << result.err;
}

TEST(Wrapper, ReturnsTheStatusOfDorvex) {
  Trees trees;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string logged;
  };
  // A source that does not exist fails in the diff with 20; an empty index is refused by the
  // parser with 2. The second row also shows that the wrapper passes an empty argument on: if it
  // were dropped, the message would be about a missing argument.
  const std::vector<Row> rows = {
      {{trees.dir / "missing", trees.index, trees.target}, 20, "Failed to generate index diff:\n"},
      {{trees.source, ""}, 2, "error: a value is required for '<INDEX>' but none was supplied\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"-l", trees.log};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult result = run_wrapper(args);
    EXPECT_EQ(result.status, row.status) << row.logged;
    std::string log = test::read_file(trees.log);
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    // The rows share one log, which grows, so the status is looked for at its very end.
    EXPECT_TRUE(log.ends_with("dorvex-cron: exit status " + std::to_string(row.status) + "\n"))
        << log;
  }
}

// A plain directory is what a mount point is while its disk is away.
TEST(Wrapper, RefusesToStartWhileARequiredDiskIsNotMounted) {
  Trees trees;
  const std::string disk = trees.dir / "disk";
  test::make_dir(disk);
  struct Row {
    std::vector<std::string> options;
    std::string not_mounted;
  };
  // With -s or -t the wrapper checks the source or target itself, and each -m names a further
  // directory. The row with /proc shows that one mounted directory does not excuse the next; the
  // last row, that an absent directory is refused in the same way.
  const std::vector<Row> rows = {
      {{"-s"}, trees.source},
      {{"-t"}, trees.target},
      {{"-m", disk}, disk},
      {{"-m", "/proc", "-m", disk}, disk},
      {{"-m", trees.dir / "absent"}, trees.dir / "absent"},
  };
  // Taken after disk is made and before any run, because each refused run must leave the whole
  // tree as it was.
  const test::Snapshot before = test::snapshot(trees.dir.path());
  for (const Row& row : rows) {
    std::vector<std::string> args = row.options;
    for (const std::string& arg :
         {std::string("-l"), trees.log, trees.source, trees.index, trees.target})
      args.push_back(arg);
    RunResult result = run_wrapper(args);
    const std::string message = "dorvex-cron: " + row.not_mounted +
                                " is not a mount point: is its disk mounted? dorvex was not "
                                "started\n";
    EXPECT_EQ(result.status, kNotMountedStatus) << row.not_mounted;
    EXPECT_EQ(result.err, message);
    std::string log = test::read_file(trees.log);
    EXPECT_TRUE(log.ends_with(message)) << log;
    // A backup begins by printing this line, so its absence shows that dorvex was not started.
    EXPECT_EQ(log.find("performing index diff"), std::string::npos) << log;
    EXPECT_EQ(test::snapshot(trees.dir.path()), before) << row.not_mounted;
  }
}

TEST(Wrapper, RunsWhenEveryRequiredDirectoryIsAMountPoint) {
  Trees trees;
  // /proc is a mount point on a running Linux system, so the passing case needs no root.
  RunResult result =
      run_wrapper({"-m", "/proc", "-l", trees.log, trees.source, trees.index, trees.target});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::read_file(trees.target + "/a"), "alpha");
}

TEST(Wrapper, ChecksSourceAndTargetThemselvesWhenMounted) {
  REQUIRE_ROOT("mount a tmpfs");
  Trees trees;
  const std::string source = trees.dir / "source_disk";
  const std::string target = trees.dir / "target_disk";
  test::make_dir(source);
  test::make_dir(target);
  // Both mounts are declared after trees, so they are destroyed before the directory that holds
  // them.
  test::ScopedTmpfs source_disk(source, "size=1m");
  test::ScopedTmpfs target_disk(target, "size=1m");
  ASSERT_TRUE(source_disk.ok() && target_disk.ok()) << source_disk.error() << target_disk.error();
  // Written only now: a file made before the mount would be hidden beneath it.
  test::write_file(source + "/a", "alpha");
  RunResult result = run_wrapper({"-s", "-t", source, trees.index, target});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::read_file(target + "/a"), "alpha");
}

TEST(Wrapper, RefusesAWrongCommandLineWithoutStartingDorvex) {
  Trees trees;
  struct Row {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The reason comes first and the usage after it, with the same status 2 that dorvex gives for a
  // bad line. In the last row the log's directory does not exist, and the snapshot shows that the
  // wrapper does not create it.
  const std::vector<Row> rows = {
      {{}, "dorvex-cron: expects SOURCE INDEX [TARGET]"},
      {{"a", "b", "c", "d"}, "dorvex-cron: expects SOURCE INDEX [TARGET]"},
      {{"-x", trees.source, trees.index}, "dorvex-cron: unknown option -x"},
      {{"-t", trees.source, trees.index}, "dorvex-cron: -t needs a TARGET"},
      {{"-l", trees.dir / "absent/dorvex.log", trees.source, trees.index},
       "dorvex-cron: cannot write the log " + trees.dir / "absent/dorvex.log"},
  };
  const test::Snapshot before = test::snapshot(trees.dir.path());
  for (const Row& row : rows) {
    RunResult result = run_wrapper(row.args);
    EXPECT_EQ(result.status, 2) << row.first_line;
    EXPECT_TRUE(result.err.starts_with(row.first_line + "\nUsage: dorvex-cron ")) << result.err;
    EXPECT_EQ(test::snapshot(trees.dir.path()), before) << row.first_line;
  }
}

// Returns the first executable match in a fixed list of directories, whatever PATH says. An empty
// string means none was found, and callers then skip the test or do without the program.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The units as shipped, but the service starting the wrapper from this
// checkout (systemd-analyze checks that the program exists) and the man page
// its Documentation= names found where systemd-analyze asks `man` for it.
TEST(SystemdUnits, VerifyWithoutAComplaint) {
  const std::string analyze = find_program("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  std::string service = test::read_file(kContrib + "/dorvex-backup.service");
  // The space at the end is part of the match, so a longer program name is not taken for this one.
  const std::string installed = "ExecStart=/usr/local/bin/dorvex-cron ";
  size_t at = service.find(installed);
  // replace() would throw with npos, so the test stops here if the unit no longer holds this
  // command.
  ASSERT_NE(at, std::string::npos) << service;
  service.replace(at, installed.size(), "ExecStart=" + kWrapper + " ");
  test::write_file(dir / "units/dorvex-backup.service", service);
  test::write_file(dir / "units/dorvex-backup.timer",
                   test::read_file(kContrib + "/dorvex-backup.timer"));
  test::write_file(dir / "man/man1/dorvex.1", test::read_file(DORVEX_SOURCE_DIR "/docs/dorvex.1"));

  RunOptions options;
  options.program = analyze;
  options.args = {"verify", dir / "units/dorvex-backup.service", dir / "units/dorvex-backup.timer"};
  if (find_program("man").empty()) {
    // Goes in at position 1, directly after verify. Without man the Documentation= page cannot be
    // looked up, so that check is turned off.
    options.args.insert(options.args.begin() + 1, "--man=no");
  }
  options.env.push_back("MANPATH=" + dir / "man");
  RunResult result = test::run(options);
  EXPECT_EQ(result.status, 0);
  // Unknown keys and bad values are warnings only: the status stays 0.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
}

// The service starts the wrapper from where `cmake --install` puts it.
TEST(Install, PutsTheWrapperBesideTheProgram) {
  const std::string cmake = find_program("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not installed";
  // cmake --install writes its manifest into the build tree.
  if (access(DORVEX_BUILD_DIR, W_OK) != 0) GTEST_SKIP() << "the build tree is not writable";
  TempDir prefix;
  RunOptions options;
  options.program = cmake;
  options.args = {"--install", DORVEX_BUILD_DIR, "--prefix", prefix.path()};
  RunResult result = test::run(options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(access((prefix / "bin/dorvex").c_str(), X_OK), 0);
  EXPECT_EQ(access((prefix / "bin/dorvex-cron").c_str(), X_OK), 0);
  // Equal bytes prove that the wrapper is installed as it stands, not only that a file of that
  // name exists.
  EXPECT_EQ(test::read_file(prefix / "bin/dorvex-cron"), test::read_file(kWrapper));
}

}  // namespace
}  // namespace dorvex
