// The apply's decisions that touch no disk: which change may go ahead of
// the commits behind, what waits for a removal, what lies under a directory
// whose sync failed, when a commit is due and which index steps may go
// ahead of their turn. The steps themselves are carried out elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "apply_indexchanges.h"
#include "apply_report.h"
#include "indexchanges.h"
#include "platform/io_error.h"
#include "platform/result.h"

namespace dorvex {

// A change whose target step went ahead (or waits, for a removal) and whose
// index step waits for the next commit point.
struct HeldChange {
  size_t index = 0;
  // A target removal is carried out at the commit, right before its own
  // index step, so a failing index step before it never leaves an index
  // entry for a target entry that is gone.
  bool removal_waits = false;
  // A directory made or a file copied, which the sync must make durable.
  bool wrote_target = false;
  // The copy took the place of an older entry, which a take-back cannot
  // bring back: it keeps the source's bytes, and the old record makes the
  // next run copy it again.
  bool replaced_target = false;
  // Rare, and kept apart: a batch holds thousands of these.
  std::unique_ptr<TargetWarning> warning;
  // A copy made ahead on a worker: its outcome is taken before the commit.
  std::optional<size_t> copy_job;
  // An index step made ahead of its turn at the commit: on a worker, or
  // here, with its outcome kept until its turn.
  std::optional<size_t> index_job;
  std::optional<Status> index_done;
};

bool is_removal(IndexChangeKind kind);

// A name that a temporary file of a copy may have: such a change must not
// meet the copies in flight, which make and remove these names.
bool may_be_temporary_name(const std::string& p);

bool wrote_target(std::span<const HeldChange> batch);
bool removal_waits_before(std::span<const HeldChange> batch, size_t n);

// The target removals held for the commit point. A target step at or below
// one must see it done. Paths are compared by their fold keys: on a target
// that folds the case of names, another spelling reaches the same entry.
class RemovalsWaiting {
 public:
  void add(const std::string& p);
  void clear() { keys_.clear(); }
  bool empty() const { return keys_.empty(); }
  bool reach(const std::string& p) const;

 private:
  std::unordered_set<std::string> keys_;
};

// The target directories whose sync failed, with its error. Such a
// directory counts as not made, as when its creation failed: the steps
// below it fail with that error, so the index never needs it.
class UnsyncedDirs {
 public:
  void add(const std::string& dir, const IoError& error) { dirs_.emplace(dir, error); }
  void merge(UnsyncedDirs& other) { dirs_.merge(other.dirs_); }
  bool empty() const { return dirs_.empty(); }
  // The error of the unsynced directory that holds `p`, if one does.
  const IoError* holding(const std::string& p) const;

 private:
  std::unordered_map<std::string, IoError> dirs_;
};

// What waits for the next commit point.
struct HeldTally {
  size_t changes = 0;
  uint64_t bytes = 0;
  std::chrono::steady_clock::duration since_last_commit{};
};

// Without a target, or without commit points, nothing needs to wait.
bool commit_due(const CommitPoints& points, bool has_target, const HeldTally& held);

// Whether the bytes held reach the limit: the copies in flight count as
// copied until their outcomes are taken, which this asks for, so that a
// failed copy counts as the serial apply counts it.
bool bytes_limit_reached(const CommitPoints& points, bool has_target, uint64_t bytes);

// While a batch is committed behind, a step of the next goes ahead only
// where it reads nothing that commit writes (the index) and can be taken
// back: a directory, or a copy on a worker into a directory this run
// made, which stands at a name nothing held. A removal waits for its own
// commit anyway. Anything else waits for the commit behind.
bool may_go_ahead_of_commit(bool committing_behind, const IndexChange& change,
                            bool copies_on_workers,
                            const std::unordered_set<std::string>& made_target_dirs);

// What the batch's target side allows: the next batch may go ahead of a
// commit only where its copies go to workers, which is what gains from
// it, and none of the cases that copy on the apply's thread throughout.
// A batch with target removals is committed on the apply's thread: its
// removals share the trees' state with the steps going ahead.
struct BatchSetting {
  bool commit_points = true;
  bool has_target = false;
  bool copies_on_workers = false;
  bool target_looked_at = false;
  bool sync_each_file = false;
  bool target_folds = false;
  bool removes = false;
  bool target_sync_failed = false;
  // The syncer and indexer could not be started once.
  bool lanes_refused = false;
};
bool may_commit_behind(const BatchSetting& batch);

// Whether a held change's index step is taken ahead of its turn: new
// entries in index directories this run made, since each can be taken
// back. A change whose target step failed only reports, at its turn.
enum class IndexStepTurn : uint8_t { AtItsTurn, NothingToDo, Ahead };
IndexStepTurn index_step_turn(const HeldChange& held, const std::string& p,
                              const std::unordered_set<std::string>& made_index_dirs);

}  // namespace dorvex
