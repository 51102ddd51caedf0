// The apply's steps in the target tree (directories made, files copied,
// entries removed, a copy's leftover judged) and the sync that makes them
// durable, with the steps in a tree that index and target share. Which
// step runs when is decided by the apply; here each is only carried out.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "apply_plan.h"
#include "apply_report.h"
#include "indexchanges.h"
#include "platform/release_behind.h"
#include "platform/result.h"
#include "platform/rooted_tree.h"
#include "run_roots.h"
#include "source_links.h"
#include "target_names.h"

namespace dorvex {

class ApplyCommits;

// The index tree, reached only through the commit pipeline once every
// commit behind is finished: what a step reads there is then what the
// serial apply would read. Only `ApplyCommits` makes one.
class IndexAccess {
 public:
  Tree& tree() const { return *tree_; }

 private:
  friend class ApplyCommits;
  explicit IndexAccess(Tree& tree) : tree_(&tree) {}
  Tree* tree_;
};

// The source and target trees of one apply; the index tree is held by the
// commit pipeline.
struct ApplySideTrees {
  RunRoots& roots;
  Tree source;
  std::optional<Tree> target;
  // Where the index lies in the target, when it is kept there.
  std::optional<std::string> index_in_target;
  // The target directories this run made: no copy of an earlier run can
  // have left a temporary file in them.
  std::unordered_set<std::string> made_target_dirs;
  // Removed files are freed behind, off the apply's thread; only the
  // removals of the list use it, always on the apply's thread.
  ReleaseBehind released;
};

// Steps in either tree, at a path relative to its root.
Status create_dir_in(Tree& tree, const std::string& p);
Status write_file_in(Tree& tree, const std::string& p, std::string_view text);
Status remove_file_in(Tree& tree, const std::string& p);
Status remove_empty_dir_in(Tree& tree, const std::string& p);
// A removal step takes whatever stands at p; where even the directory
// holding p is gone, nothing is left to do.
Status remove_entry_in(Tree& tree, const std::string& p, ReleaseBehind* released);
// Before an index entry is removed, and before the target step of its
// change: what stands there holds records only, or INDEX is not an index.
Status check_index_entry_in(Tree& index, const std::string& p);

// Makes the target steps durable: one syncfs of the target root's file
// system; on a FUSE mount an fsync of each copied file (done by the copy)
// and of each directory whose entries changed.
class TargetSync {
 public:
  TargetSync(Tree& root, bool each_file) : root_(root), each_file_(each_file) {}

  // Told once, by a directory of the target, before the first copy.
  bool looked() const { return looked_; }
  void look_at(int target_dir);
  // After directory p was made: from the directory that holds it, or the
  // root itself.
  void look_after_making(Tree& tree, const std::string& p);

  bool each_file() const { return each_file_; }

  // The directory that holds `relative` changed its entries; for the root,
  // that is the directory above it.
  void entries_changed(Tree& tree, const std::string& relative);

  // Whether anything was changed since the last sync.
  bool touched() const { return touched_; }
  // After changes were taken back: whether what is left was changed.
  void set_touched(bool touched) { touched_ = touched; }

  // Once a sync of the target failed, no later one is trusted: a disk
  // that lost writes may report the next sync as a success (btrfs does).
  Status sync();

  bool failed() const { return failed_.has_value(); }
  // A sync made elsewhere (of a copied file, or on the syncer) failed. An
  // ENOSPC of a file's fsync on FUSE is that copy's alone: the server
  // allots the file's space only then.
  void failed_elsewhere(const IoError& error, bool of_one_file);

  // For a sync of the file system made elsewhere, on another thread: the
  // descriptor to sync, which makes what was touched so far durable.
  Result<int> hand_over();

 private:
  Result<int> root_to_sync();
  Status sync_now();
  Result<Fd> open_changed_dir(Tree& tree, const std::string& relative);
  Status sync_changed_dirs();

  Tree& root_;
  bool each_file_;
  bool fuse_ = false;
  bool looked_ = false;
  bool touched_ = false;
  std::optional<IoError> failed_;
  Fd root_fd_;
  std::map<std::string, Result<Fd>> changed_dirs_;
};

// The warning of a change whose target step failed with `error`.
TargetWarning warning_for(const ApplySideTrees& trees, const IndexChange& change,
                          const IoError& error);

// When the sync fails, the disk may not hold what the target steps wrote:
// each of them counts as failed, and its index step is skipped; the
// directories among them count as not made.
void fail_unsynced_steps(const ApplySideTrees& trees, const ChangeList& changes,
                         std::span<HeldChange> batch, const IoError& error,
                         UnsyncedDirs& unsynced_dirs);

// The target steps of the kinds; where the target folds the case of names,
// each first asks `names` whether the name it meets is its own. The
// directory a step needs in the target tells `sync`, once, whether syncs
// must go file by file. A copy judges a leftover at its temporary name by
// what the index records, so it is given the index. `replaced`: whether the
// copy in place took the place of an entry.
Status add_dir_to_target(ApplySideTrees& trees, TargetNames& names, TargetSync& sync,
                         const std::string& p);
Status copy_to_target(ApplySideTrees& trees, TargetNames& names, TargetSync& sync,
                      const IndexAccess& index, const std::string& p, bool& replaced);
// A copy whose name was settled before (`copy_to_target` settles it).
Status copy_between(ApplySideTrees& trees, TargetNames& names, TargetSync& sync,
                    const IndexAccess& index, const std::string& p, bool& replaced);
Status remove_from_target(ApplySideTrees& trees, TargetNames& names, const IndexAccess& index,
                          const IndexChange& change);
// A copy made on a worker could not judge the file left at its temporary
// name: judged here.
void remove_leftover_in_target(ApplySideTrees& trees, TargetNames& names, const IndexAccess& index,
                               const std::string& p);

// Where the target folds names, another spelling's temporary file may
// still be reached: the leftover is looked for there.
bool in_made_dir(const ApplySideTrees& trees, TargetNames& names, const std::string& p);

// A copy refused on the target's side before its source was opened: the
// source's own failure, where it has one, comes first.
Status source_failure_first(ApplySideTrees& trees, const std::string& p, const Status& refused);

// The failures that space freed by a removal may cure.
bool out_of_space(const Status& done);

// Whether the change's target step would write or remove at the index or
// inside it, or remove or replace a directory that holds it: an index kept
// on the backup disk. Making a directory that holds it changes nothing
// there.
bool reaches_index(const ApplySideTrees& trees, const IndexChange& change);
IoError reaches_index_error();

}  // namespace dorvex
