// The index holds index records only. A file in it that no run can have
// written (text that is no record, a file larger than any record) means
// INDEX names another tree: the run is refused before anything is listed,
// with every tree as it was. What a crash leaves of a record is a change.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/apply_texts.h"
#include "support/cli_texts.h"
#include "support/harness.h"
#include "support/sanitizers.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::kLegend;
using test::kNoTargetWarning;
using test::kSanitized;
using test::RunResult;
using test::Snapshot;
using test::TempDir;

const std::string kNotIndexRecords =
    "the index holds files that are not index records: is INDEX the right directory?";
const std::string kDiffRefused =
    "performing index diff...\nFailed to generate index diff:\n    " + kNotIndexRecords + "\n";
const std::string kNoChanges = "performing index diff...\ndone! found no changes.\n";

class IndexRecords : public ::testing::Test {
 protected:
  void SetUp() override { first_backup(); }

  // The three trees afresh, backed up once.
  void first_backup() {
    for (const std::string& tree : {src, idx, dst}) test::remove_tree(tree);
    test::write_file(src + "/a.txt", "alpha\n");
    test::write_file(src + "/d/e/f.txt", "deep\n");
    test::write_file(src + "/docs/notes.txt", "notes\n");
    RunResult first = backup(true);
    ASSERT_EQ(first.status, 0) << first.err;
  }

  RunResult backup(bool with_target) {
    std::vector<std::string> args = {src, idx};
    if (with_target) args.push_back(dst);
    return test::run_dorvex(args, "\n");
  }

  TempDir root;
  std::string src = root / "src";
  std::string idx = root / "idx";
  std::string dst = root / "dst";
};

// Every index file the diff reads, and every one it lists for removal, is
// checked before anything is listed.
TEST_F(IndexRecords, AFileThatIsNoRecordRefusesTheDiff) {
  struct Case {
    const char* name;
    std::function<void(const std::string& src, const std::string& idx)> plant;
  };
  const Case cases[] = {
      {"text where a record is read",
       [](const std::string&, const std::string& i) {
         test::write_file(i + "/a.txt", "meeting at noon\n");
       }},
      {"bytes that are not UTF-8",
       [](const std::string&, const std::string& i) {
         test::write_file(i + "/d/e/f.txt", std::string("\x7f"
                                                        "ELF\x02\x01\xff\x00",
                                                        8));
       }},
      {"a record padded past 4 KiB",
       [](const std::string&, const std::string& i) {
         test::write_file(i + "/a.txt", "Len=6\n" + std::string(4096, '\n'));
       }},
      {"a file the source lacks",
       [](const std::string&, const std::string& i) {
         test::write_file(i + "/docs/todo.txt", "- back up\n");
       }},
      {"a file where the source has a directory",
       [](const std::string& s, const std::string& i) {
         test::write_file(s + "/now_dir/x", "x");
         test::write_file(i + "/now_dir", "#!/bin/sh\n");
       }},
  };
  for (const Case& c : cases) {
    for (bool with_target : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_target ? ", with a target" : ", without"));
      first_backup();
      c.plant(src, idx);
      Snapshot before = test::snapshot(root.path());
      RunResult run = backup(with_target);
      EXPECT_EQ(run.status, 20);
      EXPECT_EQ(run.err, kDiffRefused);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(test::snapshot(root.path()), before);
    }
  }
}

// A 4 GiB file in the index costs one bounded read: refused under a
// 256 MiB address-space limit.
TEST_F(IndexRecords, AHugeSparseIndexFileIsRefusedWithinLittleMemory) {
  const std::string huge = idx + "/a.txt";
  ASSERT_EQ(truncate(huge.c_str(), off_t{4} << 30), 0);
  // Snapshots read contents: the huge file is compared by its status.
  auto trees = [&] {
    return std::vector<Snapshot>{test::snapshot(src), test::snapshot(dst),
                                 test::snapshot(idx + "/d"), test::snapshot(idx + "/docs")};
  };
  std::vector<Snapshot> before = trees();
  struct stat huge_before;
  ASSERT_EQ(lstat(huge.c_str(), &huge_before), 0);
  test::RunOptions options;
  options.args = {src, idx, dst};
  options.stdin_bytes = "\n";
  options.before_exec = [] {
    struct rlimit limit = {rlim_t{256} << 20, rlim_t{256} << 20};
    return kSanitized || setrlimit(RLIMIT_AS, &limit) == 0;
  };
  RunResult run = test::run(options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 20);
  EXPECT_EQ(run.err, kDiffRefused);
  EXPECT_EQ(trees(), before);
  struct stat huge_after;
  ASSERT_EQ(lstat(huge.c_str(), &huge_after), 0);
  EXPECT_EQ(huge_after.st_size, huge_before.st_size);
  EXPECT_EQ(huge_after.st_mtim.tv_nsec, huge_before.st_mtim.tv_nsec);
}

// Empty, zero-filled, cut short: what a crash leaves of a record is a
// change, the file is copied again and the next run finds nothing to do.
TEST_F(IndexRecords, WhatACrashLeavesOfARecordIsAChange) {
  const std::string cuts[] = {"", std::string(16, '\0'), "Len=", "Len=6\nAg",
                              std::string("Len=6\nAge=1\n\0\0\0\0", 16)};
  std::string listing;
  for (size_t n = 0; n < std::size(cuts); ++n) {
    std::string name = "cut" + std::to_string(n);
    test::write_file(src + "/" + name, "alpha\n");
    test::write_file(idx + "/" + name, cuts[n]);
  }
  RunResult run = backup(true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("[warn]"), std::string::npos) << run.err;
  for (size_t n = 0; n < std::size(cuts); ++n) {
    EXPECT_NE(run.err.find("\n  +  cut" + std::to_string(n) + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(test::read_file(dst + "/cut" + std::to_string(n)), "alpha\n");
  }
  EXPECT_EQ(backup(true).err, kNoChanges);
}

// The diff lists an index directory for removal without reading below it;
// the apply reads every file in it before its target step and stops there.
TEST_F(IndexRecords, AnIndexDirectoryHoldingOtherFilesStopsTheApply) {
  test::write_file(idx + "/old/x.txt", "Len=1\n");
  test::write_file(idx + "/old/diary.txt", "dear diary\n");
  test::write_file(dst + "/old/x.txt", "x");
  for (bool with_target : {true, false}) {
    SCOPED_TRACE(with_target ? "with a target" : "without");
    Snapshot before = test::snapshot(root.path());
    RunResult run = backup(with_target);
    EXPECT_EQ(run.status, 30);
    EXPECT_EQ(run.err, "performing index diff...\ndone! found 1 changes:\n [-] old\n" + kLegend +
                           (with_target ? "" : kNoTargetWarning) + test::kProgressLines[1].line +
                           "\nFailed to apply: " + kNotIndexRecords + "\n");
    EXPECT_EQ(test::snapshot(root.path()), before);
  }
}

// `dorvex INDEX SOURCE TARGET`: the real files are read as records and the
// run is refused, with nothing written over or deleted, whether the two
// trees share their names (right after a backup) or not (files new in the
// source, records of files deleted from it).
TEST_F(IndexRecords, SwappedSourceAndIndexAreRefused) {
  for (bool shared_names : {true, false}) {
    if (!shared_names) {
      test::write_file(src + "/new.txt", "written since the last backup\n");
      test::remove_tree(src + "/docs/notes.txt");
      test::write_file(src + "/docs/draft.txt", "a draft\n");
    }
    for (bool with_target : {true, false}) {
      SCOPED_TRACE(std::string(shared_names ? "shared names" : "other names") +
                   (with_target ? ", with a target" : ", without"));
      Snapshot before = test::snapshot(root.path());
      std::vector<std::string> args = {idx, src};
      if (with_target) args.push_back(dst);
      RunResult run = test::run_dorvex(args, "\n");
      EXPECT_EQ(run.status, 20);
      EXPECT_EQ(run.err, kDiffRefused);
      EXPECT_EQ(test::snapshot(root.path()), before);
    }
  }
}

}  // namespace
}  // namespace dorvex
