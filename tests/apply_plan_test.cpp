/*
 * Checks, without touching a file, the decisions that order and batch an apply: which paths a
 * waiting removal or an unsynced directory covers, when held changes are due for a commit, and
 * which target and index steps may run ahead of one. The tests share only a constant record; each
 * builds its own small state. Most then run a table of rows through one function and print the
 * row's path or label on a mismatch.
 */
#include "apply_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace dorvex {
namespace {

using std::chrono::milliseconds;

const IndexFile kRecord{7, 1700000000};

// Matching goes by whole path components and ignores case: "a/dir/x" is reached through "a/Dir",
// but "a/Dirt" is not, though it starts with the same letters. The parent "a" is not reached
// either.
TEST(RemovalsWaiting, ReachTheRemovedPathAndWhatLiesBelowItInAnySpelling) {
  RemovalsWaiting waiting;
  EXPECT_FALSE(waiting.reach("a"));
  waiting.add("a/Dir");
  struct Case {
    const char* path;
    bool reached;
  } cases[] = {
      {"a/Dir", true},   {"a/Dir/x", true}, {"a/Dir/x/y", true}, {"a/dir/x", true},   {"a", false},
      {"a/Dirt", false}, {"a/Di", false},   {"b/Dir", false},    {"a/Dir2/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(waiting.reach(c.path), c.reached) << c.path;
  // The path looked up after this is the one added above, so clear has to empty what reach
  // consults as well as what empty reports.
  waiting.clear();
  EXPECT_TRUE(waiting.empty());
  EXPECT_FALSE(waiting.reach("a/Dir"));
}

// A directory's own name is an entry of its parent, so a failed sync of "d" puts "d/x" in doubt
// but not "d".
TEST(UnsyncedDirs, HoldWhatLiesBelowThemButNotThemselves) {
  UnsyncedDirs dirs;
  EXPECT_EQ(dirs.holding("d/x"), nullptr);
  dirs.add("d", IoError::from_errno(EIO));
  // Merged directories keep their own error: "e/f/g" answers ENOSPC, not the EIO of "d".
  UnsyncedDirs later;
  later.add("e/f", IoError::from_errno(ENOSPC));
  dirs.merge(later);
  struct Case {
    const char* path;
    int error;  // 0: not held
  } cases[] = {
      {"d/x", EIO}, {"d/x/y", EIO}, {"e/f/g", ENOSPC}, {"d", 0},
      {"dx/y", 0},  {"e/g", 0},     {"e/f", 0},
  };
  for (const Case& c : cases) {
    const IoError* held = dirs.holding(c.path);
    EXPECT_EQ(held ? held->code() : 0, c.error) << c.path;
  }
  // The root unsynced holds everything.
  dirs.add("", IoError::from_errno(EROFS));
  // "top" has no slash, so only the empty path can hold it. That path is added last because it
  // would also hold the rows expected to give 0.
  EXPECT_EQ(dirs.holding("top")->code(), EROFS);
}

// Limits are inclusive and one is enough: 10 changes are due with no bytes and no wait, while 9
// changes, 999 bytes and 4999 ms together are not.
TEST(CommitDue, AtTheFirstLimitReachedOrAlwaysWithoutCommitPoints) {
  CommitPoints points;
  points.max_changes = 10;
  points.max_bytes = 1000;
  points.max_wait = milliseconds(5000);
  // Copied after the limits are set, so only the flag can explain a different answer.
  CommitPoints off = points;
  off.enabled = false;
  struct Case {
    const char* what;
    const CommitPoints& points;
    bool has_target;
    HeldTally held;
    bool due;
  } cases[] = {
      {"below every limit", points, true, {9, 999, milliseconds(4999)}, false},
      {"changes", points, true, {10, 0, {}}, true},
      {"bytes", points, true, {1, 1000, {}}, true},
      {"time", points, true, {1, 0, milliseconds(5000)}, true},
      {"no target", points, false, {1, 0, {}}, true},
      {"no commit points", off, true, {1, 0, {}}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commit_due(c.points, c.has_target, c.held), c.due) << c.what;

  // Only the bytes ask for the copies in flight to be taken first.
  EXPECT_TRUE(bytes_limit_reached(points, true, 1000));
  EXPECT_FALSE(bytes_limit_reached(points, true, 999));
  // Without a target or commit points this is false even at the limit, the opposite of commit_due,
  // which is true for both.
  EXPECT_FALSE(bytes_limit_reached(points, false, 1000));
  EXPECT_FALSE(bytes_limit_reached(off, true, 1000));
}

// With no commit behind, even a copy into an old directory passes. With one behind, a file needs
// both workers and a parent in the made set: "new" is itself in the set but its parent, the root,
// is not, so it waits. A file name starting with ".dorvex-" waits too, while "f.dorvex-" passes.
TEST(MayGoAheadOfCommit, OnlyDirectoriesAndWorkerCopiesIntoMadeDirectoriesPassACommitBehind) {
  std::unordered_set<std::string> made = {"new", "new/sub"};
  struct Case {
    IndexChange change;
    bool behind;
    bool workers;
    bool may;
  } cases[] = {
      {IndexChange::AddFile("old/f", kRecord), false, false, true},
      {IndexChange::AddDir("old/d"), true, false, true},
      {IndexChange::RemoveFile("old/f"), true, true, true},
      {IndexChange::AddFile("new/f", kRecord), true, true, true},
      {IndexChange::AddFile("new/sub/f", kRecord), true, true, true},
      {IndexChange::AddFile("new/f", kRecord), true, false, false},
      {IndexChange::AddFile("old/f", kRecord), true, true, false},
      {IndexChange::AddFile("new", kRecord), true, true, false},
      {IndexChange::AddFile("new/.dorvex-f", kRecord), true, true, false},
      {IndexChange::AddFile("new/f.dorvex-", kRecord), true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_go_ahead_of_commit(c.behind, c.change, c.workers, made), c.may)
        << c.change.path() << " behind " << c.behind << " workers " << c.workers;
  }
}

TEST(MayCommitBehind, OnlyWhereCopiesGoToWorkersAndNothingHoldsTheBatchHere) {
  // The fields left alone here must default to values that allow the commit, commit_points to true
  // among them, or the first expectation fails.
  BatchSetting behind;
  behind.has_target = true;
  behind.copies_on_workers = true;
  behind.target_looked_at = true;
  EXPECT_TRUE(may_commit_behind(behind));
  std::vector<std::pair<const char*, void (*)(BatchSetting&)>> refusals = {
      {"commit points off", [](BatchSetting& s) { s.commit_points = false; }},
      {"no target", [](BatchSetting& s) { s.has_target = false; }},
      {"copies here", [](BatchSetting& s) { s.copies_on_workers = false; }},
      {"target not looked at", [](BatchSetting& s) { s.target_looked_at = false; }},
      {"synced file by file", [](BatchSetting& s) { s.sync_each_file = true; }},
      {"target folds names", [](BatchSetting& s) { s.target_folds = true; }},
      {"removals in the batch", [](BatchSetting& s) { s.removes = true; }},
      {"a sync failed", [](BatchSetting& s) { s.target_sync_failed = true; }},
      {"no lanes", [](BatchSetting& s) { s.lanes_refused = true; }},
  };
  for (const auto& [what, refuse] : refusals) {
    // A fresh copy for each row keeps refusals from adding up, so each one must be enough alone.
    BatchSetting setting = behind;
    refuse(setting);
    EXPECT_FALSE(may_commit_behind(setting)) << what;
  }
}

// The immediate parent must be in the set: "new/sub/f" waits its turn although "new" was made. The
// empty string stands for the root, which lets "top" go ahead.
TEST(IndexStepTurn, NewEntriesInIndexDirectoriesThisRunMadeGoAhead) {
  std::unordered_set<std::string> made = {"", "new"};
  HeldChange plain;
  HeldChange removal;
  removal.removal_waits = true;
  HeldChange warned;
  // A warning outranks the directory: "old/f" turns from AtItsTurn to NothingToDo, just as "new/f"
  // turns from Ahead.
  warned.warning = std::make_unique<TargetWarning>(
      TargetWarning{TargetWarning::Kind::CopyFile, "t/new/f", "s/new/f", IoError::from_errno(EIO)});
  struct Case {
    const HeldChange& held;
    const char* path;
    IndexStepTurn turn;
  } cases[] = {
      {plain, "new/f", IndexStepTurn::Ahead},
      {plain, "top", IndexStepTurn::Ahead},  // in the root this run made
      {plain, "old/f", IndexStepTurn::AtItsTurn},
      {plain, "new/sub/f", IndexStepTurn::AtItsTurn},
      {plain, "", IndexStepTurn::AtItsTurn},
      {removal, "new/f", IndexStepTurn::AtItsTurn},
      {warned, "new/f", IndexStepTurn::NothingToDo},
      {warned, "old/f", IndexStepTurn::NothingToDo},
  };
  for (const Case& c : cases) EXPECT_EQ(index_step_turn(c.held, c.path, made), c.turn) << c.path;
}

}  // namespace
}  // namespace dorvex
