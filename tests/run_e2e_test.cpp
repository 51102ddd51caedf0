// End-to-end runs of the whole program on real trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/apply_texts.h"
#include "support/harness.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

const std::string kLegend =
    " - - - - -\n"
    "  >> add directory\n"
    "  +  add/update file\n"
    "  -  remove file\n"
    " [-] remove directory (and all contents!)\n"
    "Press Enter to to apply these actions.\n";
const std::string kNoTargetWarning =
    "[WARN] You didn't set a `target` directory!\n"
    "[WARN] Be careful not to update your index without actually applying the changes to the "
    "`target` filesystem!\n";

std::string record(const std::string& path) {
  struct stat st;
  lstat(path.c_str(), &st);
  return "Len=" + std::to_string(st.st_size) + "\nAge=" + std::to_string(st.st_mtim.tv_sec) + "\n";
}

struct Trees {
  TempDir dir;
  std::string src = dir / "src";
  std::string idx = dir / "idx";
  std::string dst = dir / "dst";
};

TEST(Run, TypicalRunCopiesTheChangedFileAndTheNextRunFindsNothing) {
  Trees t;
  write_file(t.src + "/docs/a.txt", "new contents", 0640);
  set_mtime(t.src + "/docs/a.txt", 1700000000);
  write_file(t.idx + "/docs/a.txt", "Len=3\nAge=1700000000\n");
  make_dir(t.dst + "/docs");

  RunResult first = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "performing index diff...\ndone! found 1 changes:\n  +  docs/a.txt\n" +
                           kLegend + progress_output(1));
  EXPECT_EQ(read_file(t.dst + "/docs/a.txt"), "new contents");
  EXPECT_EQ(snapshot(t.dst)["docs/a.txt"].mode, 0640u);
  EXPECT_EQ(read_file(t.idx + "/docs/a.txt"), "Len=12\nAge=1700000000\n");

  RunResult second = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "performing index diff...\ndone! found no changes.\n");
}

TEST(Run, FirstBackupCreatesTheMissingIndexAndTargetRoots) {
  Trees t;
  write_file(t.src + "/f", "x");
  RunResult result = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "performing index diff...\ndone! found 2 changes:\n  >> \n  +  f\n" +
                            kLegend + progress_output(2));
  EXPECT_EQ(snapshot(t.dst), snapshot(t.src));
  EXPECT_EQ(read_file(t.idx + "/f"), record(t.src + "/f"));
}

TEST(Run, NoChangesReadsNothingFromStandardInput) {
  Trees t;
  make_dir(t.src);
  make_dir(t.idx);
  RunOptions options;
  options.args = {t.src, t.idx};
  options.keep_stdin_open = true;  // a read would block until the timeout
  options.timeout = std::chrono::milliseconds(20000);
  RunResult result = run(options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "performing index diff...\ndone! found no changes.\n");
}

TEST(Run, AnyConfirmationLineAppliesAndInvalidUtf8Declines) {
  struct Case {
    std::string input;
    bool applies;
  } cases[] = {
      {"", true},        {"\n", true},         {"no, don't!\n", true}, {"y\nmore\xff", true},
      {"\xff\n", false}, {"ok\xe2\x82", false}};
  for (const Case& c : cases) {
    Trees t;
    write_file(t.src + "/f", "x");
    make_dir(t.idx);
    make_dir(t.dst);
    RunResult result = run_dorvex({t.src, t.idx, t.dst}, c.input);
    SCOPED_TRACE(c.input);
    EXPECT_EQ(result.status, 0);
    std::string listed = "performing index diff...\ndone! found 1 changes:\n  +  f\n" + kLegend;
    EXPECT_EQ(result.err, c.applies ? listed + progress_output(1) : listed);
    EXPECT_EQ(exists(t.idx + "/f"), c.applies);
    EXPECT_EQ(exists(t.dst + "/f"), c.applies);
  }
}

TEST(Run, ConfirmationTakesOnlyItsLineFromASharedInput) {
  Trees t;
  write_file(t.src + "/f", "x");
  RunOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "\"$0\" \"$1\" \"$2\"; cat", DORVEX_BIN, t.src, t.idx};
  options.stdin_bytes = "yes\nleft for the next reader\n";
  RunResult result = run(options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "left for the next reader\n");
  EXPECT_TRUE(exists(t.idx + "/f"));
}

TEST(Run, WithoutTargetWarnsAndWritesOnlyTheIndex) {
  Trees t;
  write_file(t.src + "/f", "x");
  make_dir(t.idx);
  RunResult result = run_dorvex({t.src, t.idx});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "performing index diff...\ndone! found 1 changes:\n  +  f\n" + kLegend +
                            kNoTargetWarning + progress_output(1));
  EXPECT_EQ(read_file(t.idx + "/f"), record(t.src + "/f"));
  EXPECT_FALSE(exists(t.dst));
}

TEST(Run, MissingSourceRootFailsTheDiffAndChangesNothing) {
  Trees t;
  RunResult result = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(result.status, 20);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "performing index diff...\nFailed to generate index diff:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_FALSE(exists(t.idx));
  EXPECT_FALSE(exists(t.dst));
}

TEST(Run, SourceInsideTheIndexIsRefusedAndNothingIsRemoved) {
  Trees t;
  std::string inner = t.idx + "/data";
  write_file(inner + "/f", "precious");
  write_file(t.idx + "/old", "Len=1\n");
  Snapshot before = snapshot(t.idx);
  RunResult result = run_dorvex({inner, t.idx, t.dst});
  EXPECT_EQ(result.status, 20);
  EXPECT_EQ(result.err,
            "performing index diff...\nFailed to generate index diff:\n"
            "    the source lies inside the index\n");
  EXPECT_EQ(snapshot(t.idx), before);
}

TEST(Run, IndexFailureStopsTheApplyWithStatus30) {
  Trees t;
  chmod(t.dir.path().c_str(), 0755);
  write_file(t.src + "/f", "x");
  make_dir(t.idx, 0555);  // the unprivileged run cannot write into it
  RunOptions options;
  options.prefix = unprivileged_prefix();
  options.args = {t.src, t.idx};
  RunResult result = run(options);
  EXPECT_EQ(result.status, 30);
  EXPECT_EQ(result.err, "performing index diff...\ndone! found 1 changes:\n  +  f\n" + kLegend +
                            kNoTargetWarning + "0/1 [>" + std::string(73, ' ') + "]\n" +
                            "Failed to apply: Permission denied (os error 13)\n");
  EXPECT_FALSE(exists(t.idx + "/f"));
}

TEST(Run, NonUtf8NameIsListedWithReplacementAndCopiedUnderItsBytes) {
  Trees t;
  std::string name = "caf\xe9.txt";
  write_file(t.src + "/" + name, "bytes");
  make_dir(t.idx);
  make_dir(t.dst);
  RunResult result = run_dorvex({t.src, t.idx, t.dst});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "performing index diff...\ndone! found 1 changes:\n  +  caf\xef\xbf\xbd.txt\n" +
                kLegend + progress_output(1));
  EXPECT_EQ(read_file(t.dst + "/" + name), "bytes");
  EXPECT_TRUE(exists(t.idx + "/" + name));
}

// A closed standard error, or one whose reader has gone (EPIPE), drops the
// texts; the run still applies everything.
TEST(Run, StandardErrorThatCannotBeWrittenDoesNotCutTheApplyShort) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken pipe" : "closed");
    Trees t;
    write_file(t.src + "/f", "x");
    RunOptions options;
    options.args = {t.src, t.idx, t.dst};
    options.close_stderr = !broken;
    options.broken_stderr = broken;
    RunResult result = run(options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(t.dst + "/f"), "x");
    EXPECT_EQ(read_file(t.idx + "/f"), record(t.src + "/f"));
  }
}

}  // namespace
}  // namespace dorvex::test
