#include "apply_indexchanges.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <optional>

#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "platform/quote.h"
#include "platform/term_output.h"
#include "platform/write_file.h"
#include "support/apply_texts.h"
#include "support/child.h"
#include "support/copy_mode.h"
#include "support/mount.h"
#include "support/path_ops.h"
#include "support/privileges.h"
#include "support/seccomp.h"
#include "support/tree.h"
#include "update_index.h"

namespace dorvex {
namespace {

using test::Node;
using test::remove_dir_tree;
using test::Snapshot;
using test::TempDir;

// --- the progress line as it must read, built from its definition -------------

uint64_t digits(uint64_t n) {
  return std::to_string(n).size();
}

std::string progress_body(uint64_t i, uint64_t n) {
  uint64_t d = digits(n), w = 75 - 2 * d, k = n == 0 ? 0 : i * w / n;
  return std::string(d - digits(i), ' ') + std::to_string(i) + "/" + std::to_string(n) + " [" +
         std::string(k, '-') + ">" + std::string(w - k, ' ') + "]";
}

// The whole stderr of a run of n changes: the first line, for each change its
// warnings and its redraw, then "\n". A fatal change prints "\n" instead of
// its redraw and ends the text.
std::string expected_output(uint64_t n, const std::map<uint64_t, std::string>& warnings = {},
                            std::optional<uint64_t> fatal_at = std::nullopt) {
  std::string text = progress_body(0, n);
  for (uint64_t i = 1; i <= n; ++i) {
    if (auto it = warnings.find(i); it != warnings.end()) text += it->second;
    if (fatal_at == i) return text + "\n";
    text += "\r" + progress_body(i, n);
  }
  return text + "\n";
}

std::string error_of(const Status& status) {
  return status.ok() ? "ok" : status.error().short_form();
}

// The suite runs twice (tests/CMakeLists.txt): with the copies made ahead
// on worker threads, as the program makes them, and with every copy made
// in list order on the calling thread. Both must read and end the same.
ApplyOptions in_copy_mode(ApplyOptions options = {}) {
  options.copy_workers = test::copy_workers_under_test();
  return options;
}

std::string copy_warning(const std::string& from, const std::string& to, const std::string& error) {
  return test::copy_warning(quote_path(from), quote_path(to), error);
}

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dir(src);
    test::make_dir(idx);
    test::make_dir(dst);
  }

  struct Outcome {
    std::string status;
    std::string err;
  };

  Outcome run(const ChangeList& changes, bool with_target = true) {
    return run_with(changes, with_target ? std::optional(dst) : std::nullopt);
  }

  Outcome run_with(const ChangeList& changes, const std::optional<std::string>& target) {
    err_stream().start_capture();
    Status status = apply_indexchanges(src, idx, target, changes, in_copy_mode());
    std::string err = err_stream().take_captured();
    return {error_of(status), err};
  }

  TempDir root;
  const std::string src = root / "src";
  const std::string idx = root / "idx";
  const std::string dst = root / "dst";
};

const IndexFile kRecord{3, 1700000000};

// --- temporary files of the copies ------------------------------------------

// A file at a copy's temporary name is a leftover of a copy cut short and is
// taken over (or, beside a removed file, removed), unless the source has an
// entry of that name or the index records one: then it is a backup in its
// own right and stays.
TEST_F(Apply, LeftoversAtTemporaryNamesGoButRealEntriesStay) {
  for (const char* name : {"own", "indexed", "stray"}) {
    test::write_file(src + "/" + name, std::string("new ") + name);
    test::write_file(dst + "/" + name, "old");
  }
  test::write_file(src + "/.dorvex-own.tmp", "a real file");
  test::write_file(dst + "/.dorvex-own.tmp", "a real file");
  test::write_file(dst + "/.dorvex-indexed.tmp", "recorded");
  test::write_file(idx + "/.dorvex-indexed.tmp", "Len=8\n");
  test::write_file(dst + "/.dorvex-stray.tmp", "torn");
  test::write_file(dst + "/gone", "old");
  test::write_file(dst + "/.dorvex-gone.tmp", "torn");
  test::write_file(idx + "/gone", "Len=3\n");

  Outcome outcome =
      run({IndexChange::AddFile("own", kRecord), IndexChange::AddFile("indexed", kRecord),
           IndexChange::AddFile("stray", kRecord), IndexChange::RemoveFile("gone")});
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, expected_output(4));
  EXPECT_EQ(test::snapshot(dst), (Snapshot{{"own", {'f', 0644, "new own"}},
                                           {".dorvex-own.tmp", {'f', 0644, "a real file"}},
                                           {"indexed", {'f', 0644, "new indexed"}},
                                           {".dorvex-indexed.tmp", {'f', 0644, "recorded"}},
                                           {"stray", {'f', 0644, "new stray"}}}));
}

// --- each kind, with and without a target ------------------------------------

class ApplyEachKind : public Apply, public ::testing::WithParamInterface<bool> {};

TEST_P(ApplyEachKind, TargetFirstThenIndex) {
  const bool with_target = GetParam();
  test::write_file(src + "/d/f", "abc", 0640);
  test::write_file(src + "/top", "xyz", 0600);
  test::write_file(dst + "/gone", "old");
  test::write_file(dst + "/olddir/x", "old");
  test::write_file(idx + "/gone", "Len=3\n");
  test::write_file(idx + "/olddir/x", "Len=3\n");
  Snapshot target_before = test::snapshot(dst);

  ChangeList changes = {IndexChange::AddDir("d"), IndexChange::AddFile("d/f", kRecord),
                        IndexChange::AddFile("top", IndexFile{3, std::nullopt}),
                        IndexChange::RemoveFile("gone"), IndexChange::RemoveDir("olddir")};
  Outcome outcome = run(changes, with_target);
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, expected_output(5));

  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"d", {'d', 0755, ""}},
                                           {"d/f", {'f', 0644, "Len=3\nAge=1700000000\n"}},
                                           {"top", {'f', 0644, "Len=3\n"}}}));
  if (with_target) {
    EXPECT_EQ(test::snapshot(dst), (Snapshot{{"d", {'d', 0755, ""}},
                                             {"d/f", {'f', 0640, "abc"}},
                                             {"top", {'f', 0600, "xyz"}}}));
  } else {
    EXPECT_EQ(test::snapshot(dst), target_before);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTarget, ApplyEachKind, ::testing::Bool());

TEST_F(Apply, EmptyPathCreatesTheRootsAndShowsTheRootWithASlash) {
  std::string new_idx = root / "new-idx";
  std::string new_dst = root / "new-dst";
  err_stream().start_capture();
  Status made =
      apply_indexchanges(src, new_idx, new_dst, {IndexChange::AddDir("")}, in_copy_mode());
  EXPECT_EQ(err_stream().take_captured(), expected_output(1));
  EXPECT_TRUE(made.ok());
  EXPECT_TRUE(test::exists(new_idx) && test::exists(new_dst));

  std::string unreachable = root / "missing/dst";
  std::string warning =
      test::create_warning(quote_path(unreachable + "/"), "No such file or directory (os error 2)");
  Outcome outcome = run_with({IndexChange::AddDir("")}, unreachable);
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, expected_output(1, {{1, warning}}));
}

TEST(JoinPath, SlashOnlyWhereTheRootLacksOne) {
  struct Case {
    const char* root;
    const char* relative;
    const char* joined;
  };
  const Case cases[] = {{"a", "x/y", "a/x/y"}, {"a/", "x", "a/x"}, {"", "x", "x"},
                        {"a", "", "a/"},       {"a/", "", "a/"},   {"", "", "/"}};
  for (const Case& c : cases) EXPECT_EQ(join_path(c.root, c.relative), c.joined);
}

// --- AddDir --------------------------------------------------------------------

TEST_F(Apply, AddDirOverAnyExistingTargetEntryIsNoFailure) {
  test::make_dir(dst + "/d");
  test::write_file(dst + "/f", "plain");
  test::write_file(src + "/f/x", "x");
  ChangeList changes = {IndexChange::AddDir("d"), IndexChange::AddDir("f"),
                        IndexChange::AddFile("f/x", kRecord)};
  Outcome outcome = run(changes);
  EXPECT_EQ(outcome.status, "ok");
  std::string warning = copy_warning(src + "/f/x", dst + "/f/x", "Not a directory (os error 20)");
  EXPECT_EQ(outcome.err, expected_output(3, {{3, warning}}));
  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"d", {'d', 0755, ""}}, {"f", {'d', 0755, ""}}}));
  EXPECT_EQ(test::read_file(dst + "/f"), "plain");
}

// The owner's rwx is added so later runs can write; group and other never
// get more than the source gives them, whatever the umask. The target root
// too, when the run creates it.
TEST_F(Apply, TargetDirectoriesKeepTheSourcesAccess) {
  const mode_t old_mask = ::umask(0);
  struct Case {
    const char* name;
    mode_t source, target;
  };
  const Case cases[] = {{"private", 0700, 0700},
                        {"group", 0750, 0750},
                        {"open", 0777, 0777},
                        {"read-only", 0511, 0711},
                        {"owner-none", 0070, 0770}};
  ChangeList changes = {IndexChange::AddDir("")};
  Snapshot expected;
  for (const Case& c : cases) {
    test::make_dir(src + "/" + c.name, c.source);
    changes.push_back(IndexChange::AddDir(c.name));
    expected[c.name] = {'d', c.target, ""};
  }
  ASSERT_EQ(::chmod(src.c_str(), 0750), 0);
  ASSERT_EQ(::rmdir(idx.c_str()), 0);
  const std::string new_dst = root / "new-dst";
  Outcome outcome = run_with(changes, new_dst);
  ::umask(old_mask);
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, expected_output(changes.size()));
  struct stat root_st;
  ASSERT_EQ(::stat(new_dst.c_str(), &root_st), 0);
  EXPECT_EQ(root_st.st_mode & 07777, 0750u);
  EXPECT_EQ(test::snapshot(new_dst), expected);
  EXPECT_EQ(test::snapshot(idx)["private"].mode, 0777u) << "index directories are as before";
}

TEST_F(Apply, ExistingTargetDirectoryKeepsItsMode) {
  test::make_dir(src + "/d", 0700);
  test::make_dir(dst + "/d", 0755);
  Outcome outcome = run({IndexChange::AddDir("d")});
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(test::snapshot(dst), (Snapshot{{"d", {'d', 0755, ""}}}));
}

TEST_F(Apply, AddDirWhereTheIndexDirectoryExistsIsFatal) {
  test::make_dir(idx + "/d");
  ChangeList changes = {IndexChange::AddDir("d"), IndexChange::AddDir("e")};
  Outcome outcome = run(changes);
  EXPECT_EQ(outcome.status, "File exists (os error 17)");
  EXPECT_EQ(outcome.err, expected_output(2, {}, 1));
  EXPECT_TRUE(test::exists(dst + "/d"));  // the target step came first
  // The target step of e may have gone ahead (harmless: the next run lists
  // it again); its index step never runs.
  EXPECT_FALSE(test::exists(idx + "/e"));
}

// --- AddFile -------------------------------------------------------------------

TEST_F(Apply, SourcesThatCannotBeCopiedWarnAndLeaveTheIndex) {
  test::write_file(src + "/file", "contents", 02750);
  ASSERT_EQ(::chmod((src + "/file").c_str(), 02750), 0);
  test::make_symlink("file", src + "/link-to-file");
  test::make_dir(src + "/dir");
  test::make_fifo(src + "/fifo");
  test::write_file(idx + "/fifo", "Len=0\n");
  ChangeList changes;
  for (const char* name : {"link-to-file", "vanished", "fifo", "dir"})
    changes.push_back(IndexChange::AddFile(name, kRecord));

  ::alarm(20);  // a copy that waited on the pipe would end the test here
  Outcome outcome = run(changes);
  ::alarm(0);
  EXPECT_EQ(outcome.status, "ok");
  auto warning = [&](const std::string& name, const char* error) {
    return copy_warning(src + "/" + name, dst + "/" + name, error);
  };
  const char* not_regular = "the source is not a regular file";
  const char* missing = "No such file or directory (os error 2)";
  EXPECT_EQ(outcome.err, expected_output(4, {{2, warning("vanished", missing)},
                                             {3, warning("fifo", not_regular)},
                                             {4, warning("dir", not_regular)}}));
  EXPECT_EQ(test::snapshot(dst), (Snapshot{{"link-to-file", {'f', 02750, "contents"}}}));
  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"fifo", {'f', 0644, "Len=0\n"}},
                                           {"link-to-file", {'f', 0644, kRecord.save()}}}));
}

TEST_F(Apply, CopyFailingHalfwayKeepsThePreviousTargetFile) {
  REQUIRE_ROOT("mount a tmpfs");
  test::ScopedTmpfs full_target(dst, "size=64k");
  if (!full_target.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << full_target.error();
  const std::string old_contents(20000, 'o');
  test::write_file(dst + "/f", old_contents, 0640);
  test::write_file(idx + "/f", "Len=20000\n");
  test::write_file(src + "/f", std::string(200000, 'n'));
  Outcome outcome = run({IndexChange::AddFile("f", IndexFile{200000, 1})});
  EXPECT_EQ(outcome.status, "ok");
  std::string warning =
      copy_warning(src + "/f", dst + "/f", "No space left on device (os error 28)");
  EXPECT_EQ(outcome.err, expected_output(1, {{1, warning}}));
  EXPECT_EQ(test::snapshot(dst), (Snapshot{{"f", {'f', 0640, old_contents}}}));
  EXPECT_EQ(test::read_file(idx + "/f"), "Len=20000\n");
}

// --- removals ------------------------------------------------------------------

// A file where the target has the removed entry's directory: the removal
// cannot reach it.
TEST_F(Apply, TargetRemovalFailuresWarnAndKeepTheIndex) {
  test::write_file(dst + "/a", "a file");
  test::write_file(idx + "/a/f", "Len=1\n");
  test::write_file(idx + "/a/d/x", "Len=1\n");
  Snapshot index_before = test::snapshot(idx);
  Outcome outcome = run({IndexChange::RemoveFile("a/f"), IndexChange::RemoveDir("a/d")});
  EXPECT_EQ(outcome.status, "ok");
  const char* not_dir = "ENOTDIR (os error 20): Not a directory";
  std::string file_warning =
      test::remove_file_warning(quote_path(dst + "/a/f"), quote_path(idx + "/a/f"), not_dir);
  std::string dir_warning =
      test::remove_dir_warning(quote_path(dst + "/a/d"), quote_path(idx + "/a/d"), not_dir);
  EXPECT_EQ(outcome.err, expected_output(2, {{1, file_warning}, {2, dir_warning}}));
  EXPECT_EQ(test::snapshot(idx), index_before);
}

TEST_F(Apply, IndexRemovalFailuresAreFatal) {
  test::write_file(idx + "/a", "Len=1\n");
  for (const IndexChange& change :
       {IndexChange::RemoveFile("a/f"), IndexChange::RemoveDir("a/d")}) {
    Outcome outcome = run({change, IndexChange::AddDir("later")}, false);
    EXPECT_EQ(outcome.status, "Not a directory (os error 20)");
    EXPECT_EQ(outcome.err, expected_output(2, {}, 1));
    EXPECT_FALSE(test::exists(idx + "/later"));
  }
}

// A removal step takes whatever stands at its path in either tree, of
// whichever kind, never through a link; nothing there is nothing to do.
TEST_F(Apply, RemovalsTakeWhateverStandsAtTheirPath) {
  test::write_file(root / "outside/keep", "keep");
  Snapshot outside = test::snapshot(root / "outside");
  test::write_file(dst + "/was_dir/sub/x", "x");  // a directory where a file is removed
  test::write_file(idx + "/was_dir", "Len=1\n");
  test::write_file(dst + "/was_file", "f");  // a file where a directory is removed
  test::write_file(idx + "/was_file/x", "Len=1\n");
  test::make_symlink(root / "outside", dst + "/link");
  test::write_file(idx + "/link", "Len=1\n");
  test::write_file(idx + "/dir_in_index/x", "Len=1\n");  // a directory at a record's path
  test::write_file(idx + "/gone_from_both", "Len=1\n");
  test::make_symlink(root / "outside", idx + "/index_link");
  for (bool with_target : {true, false}) {
    Outcome outcome = run({IndexChange::RemoveFile("was_dir"), IndexChange::RemoveDir("was_file"),
                           IndexChange::RemoveFile("link"), IndexChange::RemoveFile("dir_in_index"),
                           IndexChange::RemoveFile("gone_from_both"),
                           IndexChange::RemoveDir("index_link"), IndexChange::RemoveFile("none")},
                          with_target);
    EXPECT_EQ(outcome.status, "ok");
    EXPECT_EQ(outcome.err, expected_output(7));
    EXPECT_EQ(test::snapshot(dst), Snapshot{});
    EXPECT_EQ(test::snapshot(idx), Snapshot{});
    EXPECT_EQ(test::snapshot(root / "outside"), outside);
  }
}

// Before an index directory is removed, and before its target step, every
// file in it is checked: one that no run can have written stops the run
// there, with nothing of that change done and the changes before it done.
TEST_F(Apply, AnIndexDirectoryHoldingOtherFilesStopsItsRemoval) {
  const std::string not_records = std::string(kNotIndexRecords);
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    bool refused;
  };
  const Case cases[] = {
      {"text", "d/notes.txt", "meeting at noon\n", true},
      {"deep", "d/a/b/c", "x=1\nnot a line\n", true},
      {"large", "d/big", "Len=1\n" + std::string(kMaxIndexFileSize, '\n'), true},
      {"crash_leftovers", "d/cut", std::string("Len=1\nAg") + std::string(3, '\0'), false},
  };
  for (const Case& c : cases) {
    for (bool with_target : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_target ? " with target" : " without target"));
      for (const char* name : {"before", "after"}) {
        test::write_file(dst + "/" + name, "old");
        test::write_file(idx + "/" + name, "Len=3\n");
      }
      test::write_file(dst + "/d/copy", "backed up");
      test::write_file(idx + "/d/copy", "Len=9\n");
      test::write_file(idx + "/d/empty", "");
      test::write_file(idx + "/" + std::string(c.file), c.content);
      Snapshot index_d = test::snapshot(idx + "/d");
      Outcome outcome = run({IndexChange::RemoveFile("before"), IndexChange::RemoveDir("d"),
                             IndexChange::RemoveFile("after")},
                            with_target);
      EXPECT_FALSE(test::exists(idx + "/before"));
      if (!c.refused) {
        EXPECT_EQ(outcome.status, "ok");
        EXPECT_EQ(test::snapshot(idx), Snapshot{});
      } else {
        EXPECT_EQ(outcome.status, not_records);
        EXPECT_EQ(outcome.err, expected_output(3, {}, 2));
        EXPECT_EQ(test::snapshot(idx + "/d"), index_d);
        EXPECT_EQ(test::read_file(idx + "/after"), "Len=3\n");
        EXPECT_EQ(test::read_file(dst + "/d/copy"), "backed up");
        if (with_target) {
          EXPECT_EQ(test::read_file(dst + "/after"), "old");
        }
      }
      test::remove_tree(idx);
      test::remove_tree(dst);
      test::make_dir(idx);
      test::make_dir(dst);
    }
  }
}

TEST_F(Apply, RemoveDirThroughATargetLinkRemovesOnlyTheLink) {
  test::write_file(root / "elsewhere/keep", "keep");
  test::make_symlink(root / "elsewhere", dst + "/d");
  test::write_file(dst + "/tree/sub/file", "x");
  test::make_symlink(root / "elsewhere", dst + "/tree/sub/link");
  test::write_file(idx + "/d/keep", "Len=4\n");
  test::write_file(idx + "/tree/sub/file", "Len=1\n");
  Snapshot elsewhere = test::snapshot(root / "elsewhere");
  Outcome outcome = run({IndexChange::RemoveDir("d"), IndexChange::RemoveDir("tree")});
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, expected_output(2));
  EXPECT_EQ(test::snapshot(dst), Snapshot{});
  EXPECT_EQ(test::snapshot(idx), Snapshot{});
  EXPECT_EQ(test::snapshot(root / "elsewhere"), elsewhere);
}

// What a cut between the two removal steps leaves: the target's entry is
// gone, so its removal is done and the index's follows.
TEST_F(Apply, FileBecameDirectoryButTargetFileWasGone) {
  test::write_file(idx + "/p", "Len=1\n");
  Outcome outcome = run({IndexChange::RemoveFile("p"), IndexChange::AddDir("p")});
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, expected_output(2));
  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"p", {'d', 0755, ""}}}));
  EXPECT_EQ(test::snapshot(dst), (Snapshot{{"p", {'d', 0700, ""}}}));
}

TEST_F(Apply, PathsInWarningsAreQuoted) {
  std::string name = std::string("we\"ird\n\xff", 8);
  Outcome outcome = run({IndexChange::AddFile(name, kRecord)});
  EXPECT_NE(outcome.err.find("copy file from \"" + src + "/we\\\"ird\\n\\xFF\" to"),
            std::string::npos)
      << outcome.err;
}

// --- links planted inside the trees ----------------------------------------------

const char* const kLoop = "Too many levels of symbolic links (os error 40)";
const char* const kLoopDetail = "ELOOP (os error 40): Too many levels of symbolic links";

// An outside directory that a followed link would change: it holds what the
// changes below the link name.
class ApplyWithOutside : public Apply {
 protected:
  void SetUp() override {
    Apply::SetUp();
    test::write_file(outside + "/passwd", "root:x:0:0");
    test::write_file(outside + "/x", "x");
    test::write_file(outside + "/d/inner", "inner");
    before = test::snapshot(outside);
  }

  const std::string outside = root / "outside";
  Snapshot before;
};

TEST_F(ApplyWithOutside, TargetLinkAtADirectoryWarnsForEveryKindAndLeadsNowhere) {
  test::make_symlink(outside, dst + "/a");
  test::make_dir(dst + "/r");
  test::make_symlink(outside, dst + "/r/l");
  test::write_file(src + "/a/passwd", "new");
  test::write_file(src + "/r/l/passwd", "new");
  test::write_file(idx + "/a/x", "Len=1\n");
  test::write_file(idx + "/a/d/inner", "Len=5\n");
  test::make_dir(idx + "/r/l");
  Snapshot index_before = test::snapshot(idx);
  ChangeList changes = {IndexChange::AddDir("a/sub"), IndexChange::AddFile("a/passwd", kRecord),
                        IndexChange::RemoveFile("a/x"), IndexChange::RemoveDir("a/d"),
                        IndexChange::AddFile("r/l/passwd", kRecord)};
  Outcome outcome = run(changes);
  EXPECT_EQ(outcome.status, "ok");
  std::map<uint64_t, std::string> warnings = {
      {1, test::create_warning(quote_path(dst + "/a/sub"), kLoop)},
      {2, copy_warning(src + "/a/passwd", dst + "/a/passwd", kLoop)},
      {3,
       test::remove_file_warning(quote_path(dst + "/a/x"), quote_path(idx + "/a/x"), kLoopDetail)},
      {4,
       test::remove_dir_warning(quote_path(dst + "/a/d"), quote_path(idx + "/a/d"), kLoopDetail)},
      {5, copy_warning(src + "/r/l/passwd", dst + "/r/l/passwd", kLoop)}};
  EXPECT_EQ(outcome.err, expected_output(5, warnings));
  EXPECT_EQ(test::snapshot(outside), before);
  EXPECT_EQ(test::snapshot(idx), index_before);
}

TEST_F(ApplyWithOutside, AddDirOverATargetLinkIsDoneButCopiesBelowItWarn) {
  test::make_symlink(outside, dst + "/a");
  test::write_file(src + "/a/passwd", "new");
  Outcome outcome = run({IndexChange::AddDir("a"), IndexChange::AddFile("a/passwd", kRecord)});
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err,
            expected_output(2, {{2, copy_warning(src + "/a/passwd", dst + "/a/passwd", kLoop)}}));
  EXPECT_EQ(test::snapshot(outside), before);
  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"a", {'d', 0755, ""}}}));
}

TEST_F(ApplyWithOutside, IndexLinkAtADirectoryIsFatalForEveryKind) {
  test::make_symlink(outside, idx + "/a");
  test::write_file(src + "/a/passwd", "new");
  for (const IndexChange& change :
       {IndexChange::AddDir("a/sub"), IndexChange::AddFile("a/passwd", kRecord),
        IndexChange::RemoveFile("a/x"), IndexChange::RemoveDir("a/d")}) {
    SCOPED_TRACE(change.path());
    Outcome outcome = run({change, IndexChange::AddDir("later")}, false);
    EXPECT_EQ(outcome.status, kLoop);
    EXPECT_EQ(outcome.err, expected_output(2, {}, 1));
    EXPECT_EQ(test::snapshot(outside), before);
    EXPECT_FALSE(test::exists(idx + "/later"));
  }
}

TEST_F(ApplyWithOutside, IndexFileThatIsALinkIsReplacedNotWrittenThrough) {
  test::make_symlink(outside + "/passwd", idx + "/f");
  test::write_file(src + "/f", "abc");
  Outcome outcome = run({IndexChange::AddFile("f", kRecord)});
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, expected_output(1));
  EXPECT_EQ(test::snapshot(outside), before);
  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"f", {'f', 0644, kRecord.save()}}}));
}

TEST_F(Apply, RootsGivenThroughLinksAreFollowed) {
  test::write_file(src + "/d/f", "abc");
  test::write_file(dst + "/old", "x");
  test::write_file(idx + "/old", "Len=1\n");
  for (const std::string& tree : {src, idx, dst}) test::make_symlink(tree, tree + "-link");
  err_stream().start_capture();
  Status status =
      apply_indexchanges(src + "-link", idx + "-link", dst + "-link",
                         {IndexChange::AddDir("d"), IndexChange::AddFile("d/f", kRecord),
                          IndexChange::RemoveFile("old")},
                         in_copy_mode());
  EXPECT_EQ(err_stream().take_captured(), expected_output(3));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(test::snapshot(dst), (Snapshot{{"d", {'d', 0755, ""}}, {"d/f", {'f', 0644, "abc"}}}));
  EXPECT_EQ(test::snapshot(idx),
            (Snapshot{{"d", {'d', 0755, ""}}, {"d/f", {'f', 0644, kRecord.save()}}}));
}

TEST_F(Apply, FirstRunCreatesTheRootsAndFillsThem) {
  test::write_file(src + "/d/f", "abc");
  std::string new_idx = root / "new-idx", new_dst = root / "new-dst";
  err_stream().start_capture();
  Status status = apply_indexchanges(
      src, new_idx, new_dst,
      {IndexChange::AddDir(""), IndexChange::AddDir("d"), IndexChange::AddFile("d/f", kRecord)},
      in_copy_mode());
  EXPECT_EQ(err_stream().take_captured(), expected_output(3));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(test::snapshot(new_dst),
            (Snapshot{{"d", {'d', 0755, ""}}, {"d/f", {'f', 0644, "abc"}}}));
  EXPECT_EQ(test::snapshot(new_idx),
            (Snapshot{{"d", {'d', 0755, ""}}, {"d/f", {'f', 0644, kRecord.save()}}}));
}

// A directory removed and made again under the same name, or the empty path
// creating the roots: no descriptor kept from before leads a later change
// into the old directory.
TEST_F(Apply, ChangesAfterARemovalReachTheNewDirectory) {
  test::write_file(src + "/a/b/f", "new");
  test::write_file(dst + "/a/b/old", "old");
  test::write_file(idx + "/a/b/old", "Len=3\n");
  test::write_file(idx + "/a/b/f", "Len=0\n");
  ChangeList changes = {IndexChange::AddFile("a/b/f", kRecord), IndexChange::RemoveDir("a"),
                        IndexChange::AddDir("a"), IndexChange::AddDir("a/b"),
                        IndexChange::AddFile("a/b/f", kRecord)};
  Outcome outcome = run(changes);
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, expected_output(5));
  EXPECT_EQ(
      test::snapshot(dst),
      (Snapshot{{"a", {'d', 0755, ""}}, {"a/b", {'d', 0755, ""}}, {"a/b/f", {'f', 0644, "new"}}}));
  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"a", {'d', 0755, ""}},
                                           {"a/b", {'d', 0755, ""}},
                                           {"a/b/f", {'f', 0644, kRecord.save()}}}));
}

// --- trees deeper than PATH_MAX -------------------------------------------------

std::string read_all(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
  return bytes;
}

// Directories and files below `root`, as test::snapshot gives them, reached
// one level at a time through descriptors, so no depth is too deep.
Snapshot snapshot_beneath(const std::string& root) {
  Snapshot out;
  std::deque<std::pair<int, std::string>> pending;  // a directory and its path with "/"
  pending.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "");
  for (; !pending.empty(); pending.pop_front()) {
    auto [fd, prefix] = pending.front();
    if (fd < 0) return {{prefix, {'?', 0, "cannot open"}}};
    DIR* dir = ::fdopendir(fd);
    while (struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      struct stat st;
      if (name == "." || name == ".." || ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW))
        continue;
      Node& node = out[prefix + name] = {'o', static_cast<mode_t>(st.st_mode & 07777), ""};
      int opened = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (S_ISDIR(st.st_mode)) {
        node.kind = 'd';
        pending.emplace_back(opened, prefix + name + "/");
        continue;
      }
      if (S_ISREG(st.st_mode)) node = {'f', node.mode, read_all(opened)};
      ::close(opened);
    }
    ::closedir(dir);
  }
  return out;
}

// The fixture's removal goes by path and cannot reach beyond PATH_MAX.
struct DeepTreesRemoved {
  std::vector<std::string> paths;
  ~DeepTreesRemoved() {
    for (const std::string& path : paths) {
      if (test::exists(path)) {
        EXPECT_TRUE(remove_dir_tree(path).ok()) << path;
      }
    }
  }
};

// A first backup of a tree 3000 levels deep (paths of 6000 bytes) fills the
// target and the index, and the next diff finds nothing left to do.
TEST(ApplyDeep, TreeDeeperThanPathMaxConverges) {
  constexpr int kDepth = 3000;
  TempDir dir;
  // On a tmpfs the trees go with the unmount instead of one by one.
  test::ScopedTmpfs fast(dir.path(), "size=256m");
  DeepTreesRemoved removed;
  auto remove_later = [&](const std::string& path) {
    if (!fast.ok()) removed.paths.push_back(path);
  };
  raise_fd_limit();  // the removal holds a descriptor per level
  const std::string src = dir / "src";
  test::make_dir(src);
  remove_later(src);
  test::make_chain(src, test::chain_of(kDepth), [](int fd, size_t level) {
    if (level == kDepth) test::write_file_at(fd, "f", "bottom", 0640);
    if (level == 2500) test::write_file_at(fd, "g", "middle", 0640);
  });
  const Snapshot source = snapshot_beneath(src);
  ASSERT_EQ(source.size(), kDepth + 2u);
  for (bool with_target : {true, false}) {
    SCOPED_TRACE(with_target ? "with a target" : "without a target");
    const std::string idx = dir / (with_target ? "idx" : "idx-only"), dst = dir / "dst";
    remove_later(idx);
    if (with_target) remove_later(dst);

    Result<ChangeList> first = perform_index_diff(src, idx);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first.value().size(), kDepth + 3u);  // the root, each level, two files
    err_stream().start_capture();
    Status applied = apply_indexchanges(src, idx, with_target ? std::optional(dst) : std::nullopt,
                                        first.value(), in_copy_mode());
    std::string err = err_stream().take_captured();
    ASSERT_EQ(error_of(applied), "ok");
    ASSERT_EQ(err.find("[warn]"), std::string::npos) << err.substr(err.find("[warn]"), 400);
    EXPECT_TRUE(err == expected_output(kDepth + 3u));

    if (with_target) {
      EXPECT_TRUE(snapshot_beneath(dst) == source);
    }
    Snapshot index = snapshot_beneath(idx);
    EXPECT_EQ(index.size(), source.size());
    for (const auto& [path, node] : source) EXPECT_EQ(index[path].kind, node.kind);

    Result<ChangeList> second = perform_index_diff(src, idx);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value().size(), 0u);
  }
}

// --- the progress line -----------------------------------------------------------

// The lines of the worked edge cases, as written out by hand: the check that
// the line formula above and the program agree with them.
class ProgressDefinition : public Apply {};

TEST_F(ProgressDefinition, EdgeCasesGiveTheirValues) {
  for (uint64_t n : {0, 1, 2, 7, 12, 250}) {
    ChangeList changes;
    for (uint64_t i = 0; i < n; ++i)
      changes.push_back(IndexChange::AddDir(std::to_string(n) + "-" + std::to_string(i)));
    Outcome outcome = run(changes, false);
    ASSERT_EQ(outcome.status, "ok");
    ASSERT_TRUE(outcome.err.ends_with("\n")) << "n = " << n;
    std::vector<std::string> lines;  // the first line, then each redraw
    for (size_t begin = 0, end; begin < outcome.err.size(); begin = end + 1) {
      end = std::min(outcome.err.find('\r', begin), outcome.err.size() - 1);
      lines.push_back(outcome.err.substr(begin, end - begin));
    }
    ASSERT_EQ(lines.size(), n + 1);
    for (const test::ProgressLine& expected : test::kProgressLines) {
      if (expected.n != n) continue;
      EXPECT_EQ(lines[expected.i], expected.line) << expected.i << " of " << n;
      EXPECT_EQ(progress_body(expected.i, n), expected.line) << expected.i << " of " << n;
    }
  }
}

TEST_F(Apply, ProgressLineForEveryChange) {
  // On a tmpfs the many directories go with the unmount instead of one by one.
  test::ScopedTmpfs fast_index(idx, "size=256m");
  for (uint64_t n : {0, 1, 7, 12, 250, 100000}) {
    ChangeList changes;
    for (uint64_t i = 0; i < n; ++i)
      changes.push_back(IndexChange::AddDir(std::to_string(n) + "-" + std::to_string(i)));
    Outcome outcome = run(changes, false);
    ASSERT_EQ(outcome.status, "ok");
    ASSERT_EQ(outcome.err, expected_output(n)) << "n = " << n;
    // Each redraw is 80 characters after its carriage return.
    size_t lines = 0;
    for (size_t at = outcome.err.find('\r'); at != std::string::npos;
         at = outcome.err.find('\r', at + 1), ++lines) {
      size_t end = std::min(outcome.err.find_first_of("\r\n", at + 1), outcome.err.size());
      ASSERT_EQ(end - at - 1, 80u) << "n = " << n << ", redraw " << lines + 1;
    }
    EXPECT_EQ(lines, n);
    EXPECT_EQ(outcome.err.find('\r') == std::string::npos ? outcome.err.size() - 1
                                                          : outcome.err.find('\r'),
              80u);
  }
}

// --- commit points ----------------------------------------------------------------

// Hears the outcomes as values.
struct RecordingReporter : ApplyReporter {
  struct Told {
    uint64_t done;
    std::optional<TargetWarning> warning;
    bool operator==(const Told&) const = default;
  };
  void started(uint64_t total) override { events.push_back("started " + std::to_string(total)); }
  void carried_out(uint64_t done, const TargetWarning* warning) override {
    told.push_back({done, warning ? std::optional(*warning) : std::nullopt});
  }
  void stopped() override { events.push_back("stopped"); }
  void finished() override { events.push_back("finished"); }

  std::vector<std::string> events;
  std::vector<Told> told;
};

CommitPoints every(uint64_t changes) {
  CommitPoints points;
  points.max_changes = changes;
  return points;
}

CommitPoints without_commit_points() {
  CommitPoints points;
  points.enabled = false;
  return points;
}

// One list with every kind, each target warning, a removal that finds
// nothing left (done, no warning) and a file that became a directory, whose
// removal must be done before the directory is made.
class CommitScene : public Apply {
 protected:
  void SetUp() override {
    Apply::SetUp();
    test::write_file(src + "/a", "aaa");
    test::write_file(src + "/swap/x", "xxx");
    test::write_file(dst + "/gone", "old");
    test::write_file(dst + "/swap", "old");
    for (const char* name : {"gone", "already-gone", "swap"})
      test::write_file(idx + "/" + name, "Len=3\n");
  }

  ChangeList changes() const {
    return {IndexChange::AddFile("a", kRecord),      IndexChange::AddFile("vanished", kRecord),
            IndexChange::RemoveFile("gone"),         IndexChange::RemoveFile("already-gone"),
            IndexChange::RemoveFile("swap"),         IndexChange::AddDir("swap"),
            IndexChange::AddFile("swap/x", kRecord), IndexChange::AddDir("missing/d")};
  }

  std::string serial_output() const {
    std::string missing = "No such file or directory (os error 2)";
    return expected_output(8, {{2, copy_warning(src + "/vanished", dst + "/vanished", missing)},
                               {8, test::create_warning(quote_path(dst + "/missing/d"), missing)}});
  }

  Outcome run_batched(const CommitPoints& commits) {
    err_stream().start_capture();
    Status status =
        apply_indexchanges(src, idx, dst, changes(), in_copy_mode({commits, nullptr, {}}));
    std::string err = err_stream().take_captured();
    return {error_of(status), err};
  }
};

class CommitBatches : public CommitScene, public ::testing::WithParamInterface<CommitPoints> {};

TEST_P(CommitBatches, ReadAndEndAsTheSerialApply) {
  Outcome outcome = run_batched(GetParam());
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.err, serial_output());
  EXPECT_EQ(test::snapshot(dst), (Snapshot{{"a", {'f', 0644, "aaa"}},
                                           {"swap", {'d', 0755, ""}},
                                           {"swap/x", {'f', 0644, "xxx"}}}));
  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"a", {'f', 0644, kRecord.save()}},
                                           {"swap", {'d', 0755, ""}},
                                           {"swap/x", {'f', 0644, kRecord.save()}}}));
}

CommitPoints syncing_each_file() {
  CommitPoints points = every(3);
  points.sync_each_file = true;
  return points;
}

INSTANTIATE_TEST_SUITE_P(Policies, CommitBatches,
                         ::testing::Values(without_commit_points(), every(1), every(3),
                                           CommitPoints{}, syncing_each_file()));

TEST_F(CommitScene, ReporterHearsEachOutcomeInListOrder) {
  RecordingReporter reporter;
  Status status =
      apply_indexchanges(src, idx, dst, changes(), in_copy_mode({CommitPoints{}, &reporter, {}}));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(reporter.events, (std::vector<std::string>{"started 8", "finished"}));
  using Kind = TargetWarning::Kind;
  IoError missing = IoError::from_errno(ENOENT);
  std::vector<RecordingReporter::Told> expected;
  for (uint64_t i = 1; i <= 8; ++i) expected.push_back({i, std::nullopt});
  expected[1].warning =
      TargetWarning{Kind::CopyFile, dst + "/vanished", src + "/vanished", missing};
  expected[7].warning = TargetWarning{Kind::CreateDir, dst + "/missing/d", "", missing};
  EXPECT_EQ(reporter.told, expected);
}

// The failing index step sits in the middle of one batch: what comes before
// it is carried out, the removal after it is not even begun, and the bytes
// are the serial apply's.
TEST_P(CommitBatches, IndexFailureMidBatchStopsAsTheSerialApply) {
  test::write_file(dst + "/before", "old");
  test::write_file(dst + "/after", "old");
  test::write_file(idx + "/before", "Len=3\n");
  test::write_file(idx + "/after", "Len=3\n");
  test::make_dir(idx + "/taken");
  test::write_file(src + "/b", "bbb");
  ChangeList changes = {IndexChange::AddFile("a", kRecord), IndexChange::RemoveFile("before"),
                        IndexChange::AddDir("taken"), IndexChange::AddFile("b", kRecord),
                        IndexChange::RemoveFile("after")};
  err_stream().start_capture();
  Status status =
      apply_indexchanges(src, idx, dst, changes, in_copy_mode({GetParam(), nullptr, {}}));
  std::string err = err_stream().take_captured();
  EXPECT_EQ(error_of(status), "File exists (os error 17)");
  EXPECT_EQ(err, expected_output(5, {}, 3));
  EXPECT_FALSE(test::exists(dst + "/before") || test::exists(idx + "/before"));
  EXPECT_EQ(test::read_file(idx + "/a"), kRecord.save());
  EXPECT_EQ(test::read_file(dst + "/after"), "old");
  EXPECT_EQ(test::read_file(idx + "/after"), "Len=3\n");
  EXPECT_FALSE(test::exists(idx + "/b"));
}

// The next batch's copies and directories go ahead while a batch's index
// steps are written; when one of those fails, the serial apply has stopped
// before the next batch began, so what went ahead is taken back.
TEST_F(Apply, IndexFailureTakesBackWhatTheNextBatchDidAhead) {
  test::make_dir(idx + "/taken");
  test::make_dir(src + "/taken");
  test::write_file(src + "/d/x", "xxx");
  test::write_file(src + "/e/z", "zzz");
  ChangeList changes = {IndexChange::AddDir("d"), IndexChange::AddDir("taken"),
                        IndexChange::AddFile("d/x", kRecord), IndexChange::AddDir("e"),
                        IndexChange::AddFile("e/z", kRecord)};
  err_stream().start_capture();
  Status status = apply_indexchanges(src, idx, dst, changes, in_copy_mode({every(2), nullptr, {}}));
  std::string err = err_stream().take_captured();
  EXPECT_EQ(error_of(status), "File exists (os error 17)");
  EXPECT_EQ(err, expected_output(5, {}, 2));
  EXPECT_EQ(test::snapshot(dst), (Snapshot{{"d", {'d', 0755, ""}}, {"taken", {'d', 0755, ""}}}));
  EXPECT_EQ(test::snapshot(idx), (Snapshot{{"d", {'d', 0755, ""}}, {"taken", {'d', 0755, ""}}}));
}

// Every sync fails: the first batch's steps warn and the run stops there;
// the copies below its directories, which went ahead while that batch was
// synced, are taken back, as the serial apply never makes them.
TEST_F(Apply, FailedSyncStopsAndTakesBackWhatTheNextBatchDidAhead) {
  test::write_file(src + "/d/x", "xxx");
  test::write_file(src + "/e/y", "yyy");
  test::write_file(src + "/d/z", "zzz");
  ChangeList changes = {IndexChange::AddDir("d"), IndexChange::AddDir("e"),
                        IndexChange::AddFile("d/x", kRecord), IndexChange::AddFile("e/y", kRecord),
                        IndexChange::AddFile("d/z", kRecord)};
  constexpr const char* kRefused = "cannot install a seccomp filter here";
  test::ChildResult child = test::in_child([&] {
    if (!test::refuse_syscall(SYS_syncfs, EIO)) return std::string(kRefused);
    err_stream().start_capture();
    Status status =
        apply_indexchanges(src, idx, dst, changes, in_copy_mode({every(2), nullptr, {}}));
    std::string err = err_stream().take_captured();
    std::string listing;
    for (const auto& [name, node] : test::snapshot(dst)) listing += " dst/" + name;
    for (const auto& [name, node] : test::snapshot(idx)) listing += " idx/" + name;
    return error_of(status) + listing + "\n" + err;
  });
  if (child.output == kRefused) GTEST_SKIP() << kRefused;
  ASSERT_EQ(child.status, 0) << child.output;
  std::string eio = "Input/output error (os error 5)";
  std::string expected = expected_output(5,
                                         {{1, test::create_warning(quote_path(dst + "/d"), eio)},
                                          {2, test::create_warning(quote_path(dst + "/e"), eio)}},
                                         3);
  EXPECT_EQ(child.output, eio + " dst/d dst/e\n" + expected);
}

}  // namespace
}  // namespace dorvex
