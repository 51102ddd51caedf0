#include "apply_indexchanges.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <latch>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apply_copies.h"
#include "apply_index_writes.h"
#include "platform/copy_source.h"
#include "platform/create_dir.h"
#include "platform/fs_kind.h"
#include "platform/name_folding.h"
#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "platform/remove_tree.h"
#include "platform/rooted_tree.h"
#include "platform/syncs.h"
#include "platform/temp_copy.h"
#include "platform/temporary_name.h"
#include "platform/worker_pool.h"
#include "platform/write_file.h"
#include "run_lock.h"
#include "run_roots.h"
#include "source_links.h"
#include "target_names.h"

namespace dorvex {

namespace {

// The status of the entry at `p` itself, a link not followed.
Result<struct stat> entry_status(Tree& tree, const std::string& p) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return stat_at(dir, base_name(p), AT_SYMLINK_NOFOLLOW);
}

Status create_dir_below(Tree& tree, const std::string& p) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return create_dir_at(dir, base_name(p));
}

// The empty path is the root itself, made in the directory held for it.
Status create_dir_in(Tree& tree, const std::string& p) {
  if (p.empty()) return tree.make_root(std::nullopt);
  Status made = create_dir_below(tree, p);
  tree.changed(p);
  return made;
}

Result<struct stat> root_status(Tree& tree) {
  TRY_ASSIGN(int root, tree.root_dir());
  return stat_at(root, "", AT_EMPTY_PATH);
}

// A target directory keeps its source's access, plus the owner's rwx so that
// later runs can still write into it; it never opens up more than the source.
// A source directory gone since the diff gives the owner alone.
mode_t target_dir_permissions(Tree& source, const std::string& p) {
  Result<struct stat> st = p.empty() ? root_status(source) : entry_status(source, p);
  if (!st.ok() || !S_ISDIR(st.value().st_mode)) return 0700;
  return (st.value().st_mode & 0777) | 0700;
}

Status create_target_dir(Tree& target, Tree& source, const std::string& p) {
  mode_t permissions = target_dir_permissions(source, p);
  if (p.empty()) return target.make_root(permissions);
  Result<int> dir = target.parent_of(p);
  Status made =
      dir.ok()
          ? said_of_name(base_name(p), Made::Directory,
                         create_dir_with_permissions_at(dir.value(), base_name(p), permissions))
          : Status(dir.error());
  target.changed(p);
  return made;
}

// The trees of one run.
struct Trees {
  RunRoots& roots;
  Tree source;
  Tree index;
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

// Whether a name that a case-folding target may take for `name` stands in
// the directory `dir`; when that cannot be told, one does.
bool folded_twin_in(int dir, const char* name) {
  Result<Fd> listed = open_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!listed.ok()) return true;
  DirListing entries = read_dir(listed.value().get());
  if (entries.read_error()) return true;
  std::string key = fold_key(name);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (fold_key(entries[i].name_view()) == key) return true;
  }
  return false;
}

// Whether `name` stands beside the entry at `p` in `tree`, in any spelling
// the target takes for it when `folds`; when that cannot be told, it does.
// A directory that does not exist holds nothing: index steps wait for their
// commit, so the index directory of a copy made ahead may not be there yet.
bool stands_beside(Tree& tree, const std::string& p, const char* name, bool folds) {
  Result<int> dir = tree.parent_of(p);
  if (!dir.ok()) return dir.error().code() != ENOENT;
  Result<struct stat> st = stat_at(dir.value(), name, AT_SYMLINK_NOFOLLOW);
  if (st.ok() || st.error().code() != ENOENT) return true;
  return folds && folded_twin_in(dir.value(), name);
}

// A file at a temporary name beside target path p is dorvex's leftover
// unless the source has an entry of that name or the index records one
// (in any spelling that reaches it, where the target folds names): then it
// is the backup of a real file, which a copy must never take over. Asked
// only when something stands at a temporary name.
LeftoverTest leftover_test(Trees& trees, TargetNames& names, const std::string& p) {
  return [&trees, &names, &p](const char* name) {
    bool folds = names.target_folds();
    return !stands_beside(trees.source, p, name, folds) &&
           !stands_beside(trees.index, p, name, folds);
  };
}

// After a removal from the target: what a copy to p cut short left goes too.
void remove_leftover_in_target(Trees& trees, TargetNames& names, const std::string& p) {
  Result<int> dir = trees.target->parent_of(p);
  if (dir.ok()) remove_leftover_of(dir.value(), base_name(p), leftover_test(trees, names, p));
}

Status write_file_in(Tree& tree, const std::string& p, std::string_view text) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return write_file_at(dir, base_name(p), text);
}

// `remove` is one of file_ops' removals.
template <class Removal>
Status remove_in(Tree& tree, const std::string& p, Removal remove, ReleaseBehind* released) {
  Result<int> dir = tree.parent_of(p);
  Status removed = dir.ok() ? remove(dir.value(), base_name(p), released) : Status(dir.error());
  tree.changed(p);
  return removed;
}

// A removal step takes whatever stands at p; where even the directory
// holding p is gone, nothing is left to do.
Status remove_entry_in(Tree& tree, const std::string& p, ReleaseBehind* released) {
  Result<int> dir = tree.parent_of(p);
  if (!dir.ok() && dir.error().code() == ENOENT) return {};
  Status removed =
      dir.ok() ? remove_entry_at(dir.value(), base_name(p), released) : Status(dir.error());
  tree.changed(p);
  return removed;
}

// Before an index entry is removed, and before the target step of its
// change: what stands there holds records only, or INDEX is not an index.
Status check_index_entry_in(Tree& index, const std::string& p) {
  Result<int> dir = index.parent_of(p);
  if (!dir.ok()) return {};  // nothing to check there; the removal tells
  return check_index_entry_at(dir.value(), base_name(p));
}

Status remove_empty_dir_in(Tree& tree, const std::string& p) {
  return remove_in(
      tree, p,
      [](int dir, const char* name, ReleaseBehind*) { return remove_empty_dir_at(dir, name); },
      nullptr);
}

// Makes the target steps durable: one syncfs of the target root's file
// system; on a FUSE mount an fsync of each copied file (done by the copy)
// and of each directory whose entries changed.
class TargetSync {
 public:
  TargetSync(Tree& root, bool each_file) : root_(root), each_file_(each_file) {}

  // Told once, by a directory of the target, before the first copy.
  bool looked() const { return looked_; }
  void look_at(int target_dir) {
    looked_ = true;
    fuse_ = on_fuse(target_dir);
    each_file_ = each_file_ || fuse_;
  }

  // After directory p was made: from the directory that holds it, or the
  // root itself.
  void look_after_making(Tree& tree, const std::string& p) {
    if (looked_) return;
    Result<int> dir = p.empty() ? tree.root_dir() : tree.parent_of(p);
    if (dir.ok()) look_at(dir.value());
  }

  bool each_file() const { return each_file_; }

  // The directory that holds `relative` changed its entries; for the root,
  // that is the directory above it.
  void entries_changed(Tree& tree, const std::string& relative) {
    touched_ = true;
    if (!each_file_) return;
    std::string key = relative.empty() ? ".." : parent_path(relative);
    if (changed_dirs_.contains(key)) return;
    // One that cannot be opened fails the next sync, so nothing is recorded
    // on a promise the disk may not keep.
    changed_dirs_.emplace(key, open_changed_dir(tree, relative));
  }

  // Whether anything was changed since the last sync.
  bool touched() const { return touched_; }
  // After changes were taken back: whether what is left was changed.
  void set_touched(bool touched) { touched_ = touched; }

  // Once a sync of the target failed, no later one is trusted: a disk
  // that lost writes may report the next sync as a success (btrfs does).
  Status sync() {
    if (failed_) {
      touched_ = false;
      changed_dirs_.clear();
      return *failed_;
    }
    Status synced = sync_now();
    if (!synced.ok()) failed_ = synced.error();
    return synced;
  }

  bool failed() const { return failed_.has_value(); }
  // A sync made elsewhere (of a copied file, or on the syncer) failed. An
  // ENOSPC of a file's fsync on FUSE is that copy's alone: the server
  // allots the file's space only then.
  void failed_elsewhere(const IoError& error, bool of_one_file) {
    if (of_one_file && fuse_ && error.code() == ENOSPC) return;
    if (!failed_) failed_ = error;
  }

  // For a sync of the file system made elsewhere, on another thread: the
  // descriptor to sync, which makes what was touched so far durable.
  Result<int> hand_over() {
    touched_ = false;
    // Opened late, once the list may have created the root; a write-back
    // failure that nobody has seen is still reported to a new descriptor.
    if (!root_fd_.valid()) {
      TRY_ASSIGN(int root, root_.root_dir());
      TRY_ASSIGN(root_fd_, reopen_dir_to_sync(root));
    }
    return root_fd_.get();
  }

 private:
  Status sync_now() {
    if (each_file_) {
      touched_ = false;
      return sync_changed_dirs();
    }
    TRY_ASSIGN(int fd, hand_over());
    return sync_file_system(fd);
  }

  Result<Fd> open_changed_dir(Tree& tree, const std::string& relative) {
    if (relative.empty()) {
      TRY_ASSIGN(int root, root_.root_dir());
      return open_at(root, "..", O_RDONLY | O_DIRECTORY);
    }
    TRY_ASSIGN(int dir, tree.parent_of(relative));
    return reopen_dir_to_sync(dir);
  }

  Status sync_changed_dirs() {
    Status synced;
    for (auto& [key, dir] : changed_dirs_) {
      Status one = dir.ok() ? sync_file(dir.value().get()) : Status(dir.error());
      if (synced.ok() && !one.ok()) synced = one;
    }
    changed_dirs_.clear();
    return synced;
  }

  Tree& root_;
  bool each_file_;
  bool fuse_ = false;
  bool looked_ = false;
  bool touched_ = false;
  std::optional<IoError> failed_;
  Fd root_fd_;
  std::map<std::string, Result<Fd>> changed_dirs_;
};

TargetWarning warning_for(Trees& trees, const IndexChange& change, const IoError& error) {
  const std::string& p = change.path();
  std::string target_path = join_path(trees.target->root(), p);
  switch (change.kind()) {
    case IndexChangeKind::AddDir:
      return {TargetWarning::Kind::CreateDir, target_path, {}, error};
    case IndexChangeKind::AddFile:
      return {TargetWarning::Kind::CopyFile, target_path, join_path(trees.source.root(), p), error};
    case IndexChangeKind::RemoveFile:
      return {TargetWarning::Kind::RemoveFile, target_path, join_path(trees.index.root(), p),
              error};
    case IndexChangeKind::RemoveDir:
      break;
  }
  return {TargetWarning::Kind::RemoveDir, target_path, join_path(trees.index.root(), p), error};
}

// The target steps of the kinds; where the target folds the case of names,
// each first asks `names` whether the name it meets is its own. The
// directory a step needs in the target tells, once, whether syncs must go
// file by file.
Status add_dir_to_target(Trees& trees, TargetNames& names, TargetSync& sync, const std::string& p) {
  TRY(names.check_not_below_collision(p));
  Status made = create_target_dir(*trees.target, trees.source, p);
  if (made.ok()) {
    trees.made_target_dirs.insert(p);
    names.created(p);
    sync.look_after_making(*trees.target, p);
    return {};
  }
  // Whatever already stands there counts as done, unless another source
  // entry holds it; copies below it warn.
  if (made.error().code() == EEXIST) return names.settle_existing_dir(p);
  return made;
}

// Where the target folds names, another spelling's temporary file may
// still be reached: the leftover is looked for there.
bool in_made_dir(Trees& trees, TargetNames& names, const std::string& p) {
  return !names.target_folds() && trees.made_target_dirs.contains(parent_path(p));
}

// Opened before anything in the target is looked at, so that a source that
// cannot be backed up gives its own failure, whatever the target holds.
Result<BackupSource> open_source_of(Trees& trees, const std::string& p) {
  TRY_ASSIGN(int source_dir, trees.source.parent_of(p));
  return open_backup_source_at(source_dir, base_name(p));
}

// `replaced`: whether the copy in place took the place of an entry.
Status copy_opened(Trees& trees, TargetNames& names, TargetSync& sync, const std::string& p,
                   const BackupSource& from, bool& replaced) {
  TRY_ASSIGN(int target_dir, trees.target->parent_of(p));
  if (!sync.looked()) sync.look_at(target_dir);
  bool sync_failed = false;
  // Unknown for a link, which then counts as replacing what stood there.
  replaced = true;
  Status copied =
      back_up_to_at(from, target_dir, base_name(p), leftover_test(trees, names, p),
                    {sync.each_file(), in_made_dir(trees, names, p), &sync_failed, &replaced});
  if (sync_failed) sync.failed_elsewhere(copied.error(), true);
  return said_of_name(base_name(p), Made::Copy, copied);
}

Status copy_between(Trees& trees, TargetNames& names, TargetSync& sync, const std::string& p,
                    bool& replaced) {
  TRY_ASSIGN(BackupSource from, open_source_of(trees, p));
  return copy_opened(trees, names, sync, p, from, replaced);
}

// A copy refused on the target's side before its source was opened: the
// source's own failure, where it has one, comes first.
Status source_failure_first(Trees& trees, const std::string& p, const Status& refused) {
  if (refused.ok()) return refused;
  Result<BackupSource> from = open_source_of(trees, p);
  return from.ok() ? refused : Status(from.error());
}

Status copy_to_target(Trees& trees, TargetNames& names, TargetSync& sync, const std::string& p,
                      bool& replaced) {
  TRY_ASSIGN(BackupSource from, open_source_of(trees, p));
  TRY(names.check_not_below_collision(p));
  TRY(names.settle_copy_target(p));
  TRY(copy_opened(trees, names, sync, p, from, replaced));
  names.created(p);
  return {};
}

Status add_to_target(Trees& trees, TargetNames& names, TargetSync& sync, const IndexChange& change,
                     bool& replaced) {
  replaced = false;
  if (change.kind() == IndexChangeKind::AddFile)
    return copy_to_target(trees, names, sync, change.path(), replaced);
  return add_dir_to_target(trees, names, sync, change.path());
}

// The failures that space freed by a removal may cure.
bool out_of_space(const Status& done) {
  return !done.ok() && (done.error().code() == ENOSPC || done.error().code() == EDQUOT);
}

Status remove_from_target(Trees& trees, TargetNames& names, const IndexChange& change) {
  const std::string& p = change.path();
  bool is_dir = change.kind() == IndexChangeKind::RemoveDir;
  TRY_ASSIGN(bool keep, names.keeps_target_entry(p, is_dir));
  if (keep) return {};  // the source holds it under another spelling
  // Whatever stands there is the backup's own entry, of whichever kind.
  TRY(remove_entry_in(*trees.target, p, &trees.released));
  names.removed(p);
  remove_leftover_in_target(trees, names, p);
  return {};
}

Status apply_to_index(Trees& trees, const IndexChange& change) {
  const std::string& p = change.path();
  switch (change.kind()) {
    case IndexChangeKind::AddDir: {
      Status made = create_dir_in(trees.index, p);
      if (made.ok() && p.empty()) lock_created_index_root(trees.roots.index);
      return made;
    }
    case IndexChangeKind::AddFile:
      return write_file_in(trees.index, p, change.record().save());
    case IndexChangeKind::RemoveFile:
    case IndexChangeKind::RemoveDir:
      return remove_entry_in(trees.index, p, &trees.released);
  }
  return {};
}

// Whether the change's target step would write or remove at the index or
// inside it, or remove or replace a directory that holds it: an index kept
// on the backup disk. Making a directory that holds it changes nothing
// there.
bool reaches_index(const Trees& trees, const IndexChange& change) {
  if (!trees.index_in_target) return false;
  const std::string& index = *trees.index_in_target;
  const std::string& p = change.path();
  if (p == index || is_below(p, index)) return true;
  bool holds = p.empty() || is_below(index, p);
  return holds && change.kind() != IndexChangeKind::AddDir;
}

IoError reaches_index_error() {
  return IoError::message("the index lies at or below this path");
}

bool is_removal(IndexChangeKind kind) {
  return kind == IndexChangeKind::RemoveFile || kind == IndexChangeKind::RemoveDir;
}

// A name that a temporary file of a copy may have: such a change must not
// meet the copies in flight, which make and remove these names.
bool may_be_temporary_name(const std::string& p) {
  return is_temporary_name(base_name(p));
}

// A change whose target step went ahead (or waits, for a removal) and whose
// index step waits for the next commit point.
struct Held {
  size_t index;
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
  std::optional<TargetWarning> warning;
  // A copy made ahead on a worker: its outcome is taken before the commit.
  std::optional<size_t> copy_job;
  // An index step made ahead of its turn at the commit: on a worker, or
  // here, with its outcome kept until its turn.
  std::optional<size_t> index_job;
  std::optional<Status> index_done;
};

// One apply: the changes in order, the held index steps and the commit
// points.
class Run {
 public:
  Run(Trees& trees, TargetNames& names, const ChangeList& changes, const CommitPoints& policy,
      ApplyReporter& reporter, CopiesAhead& copies, IndexWritesAhead& index_writes)
      : trees_(trees),
        names_(names),
        changes_(changes),
        policy_(policy),
        reporter_(reporter),
        copies_(copies),
        index_writes_(index_writes) {
    if (trees_.target) target_sync_.emplace(*trees_.target, policy.sync_each_file);
  }

  // The error of the index step that stopped the run.
  Status apply_all() {
    reporter_.started(changes_.size());
    Status applied = apply_in_order();
    if (!applied.ok()) return stop(applied);
    reporter_.finished();
    return {};
  }

  // Where the run stops, for the index step that failed or for a reason
  // of its own (a failed sync, a moved root): no index step is begun after
  // this; from the first change whose index step was not carried out on,
  // nothing stays carried out, as the serial apply never began those. A
  // target entry made ahead is removed (a copy that replaced an older file
  // keeps the new bytes), the index entries made ahead were taken back by
  // their batch. Returns the error that stopped it, the earliest one.
  Status stop(const Status& why) {
    index_stopped_behind_ = true;
    wait_for_committers();
    Status stopped = why;
    for (const Behind& behind : behind_) {
      if (!behind.result.ok()) {
        stopped = behind.result;
        break;
      }
    }
    take_back_from(first_undone());
    if (!stop_told_) reporter_.stopped();
    stop_told_ = true;
    return stopped;
  }

  // Both trees on their disks, so that a disk pulled once the program has
  // returned loses nothing: the target removals since the last commit, the
  // index steps.
  Status sync_trees() {
    trees_.released.wait();  // the blocks they freed are in the syncs too
    if (!policy_.enabled) return {};
    // After a failed sync of the target nothing more is trusted of it; the
    // index still holds what was carried out.
    if (target_sync_ && target_sync_->touched() && !target_sync_->failed())
      TRY(target_sync_->sync());
    if (!index_touched_) return {};
    TRY_ASSIGN(int index_dir, trees_.index.root_dir());
    TRY_ASSIGN(Fd index_root, reopen_dir_to_sync(index_dir));
    return sync_file_system(index_root.get());
  }

 private:
  // The changes in list order, with their commit points.
  Status apply_in_order() {
    last_commit_ = std::chrono::steady_clock::now();
    for (size_t i = 0; i < changes_.size(); ++i) {
      IndexChange change = changes_[i];
      if (waits_for_removal(change.path())) TRY(commit());
      if (!may_go_ahead_of_commit(change)) TRY(finish_commits_behind());
      TRY(go_ahead(i, change));
      TRY_ASSIGN(bool due, commit_due());
      if (due) TRY(commit());
    }
    TRY(commit());
    return finish_commits_behind();
  }

  // The change's target step, or its hold; fails only with the error of a
  // commit behind that it had to wait for.
  Status go_ahead(size_t i, const IndexChange& change) {
    Held held{i, false, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (!trees_.target) {
    } else if (reaches_index(trees_, change)) {
      held.warning = warning_for(trees_, change, reaches_index_error());
    } else if (is_removal(change.kind())) {
      held.removal_waits = true;
      held_removals_.insert(fold_key(change.path()));
    } else if (const IoError* unsynced = in_unsynced_dir(change.path())) {
      held.warning = warning_for(trees_, change, *unsynced);
    } else if (change.kind() == IndexChangeKind::AddFile && copies_.enabled()) {
      TRY(copy_ahead(held, change));
    } else {
      if (may_be_temporary_name(change.path())) TRY(settle_copies());
      if (change.kind() == IndexChangeKind::AddFile) TRY(finish_commits_behind());
      bool replaced = false;
      TRY_ASSIGN(Status done, with_space_freed([&] {
                   return add_to_target(trees_, names_, *target_sync_, change, replaced);
                 }));
      finish_target_step(held, change, done, replaced);
    }
    held_.push_back(std::move(held));
    return {};
  }

  // A target step made here that finds no space while removals before it
  // wait for their commit: as in the serial apply, they are carried out
  // first, and the step is tried once more once the files they freed are
  // released. Fails only with the error of that commit.
  template <class Step>
  Result<Status> with_space_freed(Step step) {
    Status done = step();
    if (!out_of_space(done) || held_removals_.empty()) return done;
    TRY(commit());
    trees_.released.wait();
    return step();
  }

  void finish_target_step(Held& held, const IndexChange& change, const Status& done,
                          bool replaced = false) {
    held.replaced_target = replaced;
    if (done.ok()) {
      held.wrote_target = true;
      target_sync_->entries_changed(*trees_.target, change.path());
      if (change.kind() == IndexChangeKind::AddFile) held_bytes_ += change.record().Len;
    } else {
      held.warning = warning_for(trees_, change, done.error());
    }
  }

  // The copy's steps that depend on the order of the list are taken here,
  // as the serial copy takes them; the copy itself goes to a worker where
  // nothing order-dependent is left in it. A target that folds the case of
  // names, one synced file by file and a name of the temporary kind are
  // copied right here; so is a copy whose lookups fail, which then fails
  // as it would here. The copy's outcome goes to `held`; what is returned
  // is the failure of a commit behind that a copy made here waited for.
  Status copy_ahead(Held& held, const IndexChange& change) {
    const std::string& p = change.path();
    Status named = names_.check_not_below_collision(p);
    if (named.ok()) named = names_.settle_copy_target(p);
    if (!named.ok()) {
      finish_target_step(held, change, source_failure_first(trees_, p, named));
      return {};
    }
    bool here = names_.target_folds() || may_be_temporary_name(p);
    if (may_be_temporary_name(p)) TRY(settle_copies());
    Result<int> source_dir = trees_.source.parent_of(p);
    Result<int> target_dir = source_dir.ok() ? trees_.target->parent_of(p) : source_dir;
    // Until a step has looked at the target, whether it syncs file by file
    // is not known: the copy that looks is made here, in its own order.
    here = here || !target_dir.ok() || !target_sync_->looked() || target_sync_->each_file();
    if (!here) {
      held.copy_job = copies_.start(trees_.source.held_parent(), trees_.target->held_parent(),
                                    base_name(p), in_made_dir(trees_, names_, p));
      if (held.copy_job) {
        held_bytes_ += change.record().Len;
        return {};
      }
      // The descriptors ran short: as the serial copy, with none in flight.
      TRY(settle_copies());
    }
    // Made here, where judging a leftover reads the index.
    TRY(finish_commits_behind());
    bool replaced = false;
    TRY_ASSIGN(Status copied, with_space_freed([&] {
                 return copy_between(trees_, names_, *target_sync_, p, replaced);
               }));
    if (copied.ok()) names_.created(p);
    finish_target_step(held, change, copied, replaced);
    return {};
  }

  // Takes the outcomes of the copies in flight, in list order: a copy that
  // must be made here is made now, a leftover it could not judge is judged.
  // Nothing between its start and now could have changed what it meets:
  // the index steps and removals wait for the commit, and the names that
  // copies make are left to them. Fails only with the error of a commit
  // behind, which a judgement here, reading the index, waits for.
  //
  // A copy that found no space while removals listed before it waited is
  // made again here once they are carried out, as are the ones after it
  // that found none before the space was freed.
  Status settle_copies() {
    if (!copies_.busy()) return {};
    copies_.wait();
    bool freed = false;
    for (size_t n = 0; n < held_.size(); ++n) {
      if (!held_[n].copy_job) continue;
      CopyJob& job = copies_.job(*held_[n].copy_job);
      bool again = out_of_space(job.result) && (freed || removal_waits_before(n));
      if (again && removal_waits_before(n)) {
        TRY(commit_before(n));
        n = 0;
        freed = true;
      }
      TRY(settle_copy(held_[n], job, again));
    }
    copies_.clear();
    return {};
  }

  // `again`: the copy is made once more, here.
  Status settle_copy(Held& held, CopyJob& job, bool again) {
    bool redo = again || job.redo();
    if (redo || job.unasked.leftover_unjudged) TRY(finish_commits_behind());
    held.copy_job.reset();
    IndexChange change = changes_[held.index];
    const std::string& p = change.path();
    held_bytes_ -= change.record().Len;  // counted again below, if copied
    Status done = job.result;
    bool replaced = job.replaced;
    if (redo) {
      done = copy_between(trees_, names_, *target_sync_, p, replaced);
    } else if (done.ok() && job.unasked.leftover_unjudged) {
      Result<int> dir = trees_.target->parent_of(p);
      if (dir.ok()) remove_leftover_of(dir.value(), base_name(p), leftover_test(trees_, names_, p));
    }
    if (done.ok()) names_.created(p);
    finish_target_step(held, change, done, replaced);
    return {};
  }

  bool removal_waits_before(size_t n) const {
    return std::any_of(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n),
                       [](const Held& held) { return held.removal_waits; });
  }

  // The held changes before the n-th committed on their own, here, which
  // carries out the removals among them; the rest stay held. Waits until
  // the files they removed are released, so that their space is free.
  Status commit_before(size_t n) {
    TRY(finish_commits_behind());
    std::span<Held> batch(held_.data(), n);
    Status durable = policy_.enabled ? make_target_durable(batch) : Status();
    TRY(carry_out_all(batch));
    if (durable.ok()) durable = take_failed_removal_sync();
    for (const Held& held : batch) {
      IndexChange change = changes_[held.index];
      if (held.wrote_target && change.kind() == IndexChangeKind::AddFile)
        held_bytes_ -= change.record().Len;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    // As after a whole batch, a failed sync stops the run here.
    if (!durable.ok()) return durable;
    held_removals_.clear();
    for (const Held& held : held_) {
      if (held.removal_waits) held_removals_.insert(fold_key(changes_[held.index].path()));
    }
    last_commit_ = std::chrono::steady_clock::now();
    trees_.released.wait();
    return {};
  }

  // A target step at or below a removal that waits must see it done. Paths
  // are compared by their fold keys: on a target that folds the case of
  // names, another spelling reaches the same entry.
  bool waits_for_removal(const std::string& p) const {
    if (held_removals_.empty()) return false;
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      if (held_removals_.contains(fold_key(std::string_view(p).substr(0, slash)))) return true;
    }
    return held_removals_.contains(fold_key(p));
  }

  // A directory whose sync failed counts as not made, as when its creation
  // failed: the steps below it fail with that error, so the index never
  // needs it.
  const IoError* in_unsynced_dir(const std::string& p) const {
    if (unsynced_dirs_.empty()) return nullptr;
    if (auto root = unsynced_dirs_.find(""); root != unsynced_dirs_.end()) return &root->second;
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      auto dir = unsynced_dirs_.find(p.substr(0, slash));
      if (dir != unsynced_dirs_.end()) return &dir->second;
    }
    return nullptr;
  }

  // Without a target nothing needs to wait. The bytes of copies in flight
  // count as copied until their outcomes are taken, which a threshold
  // reached asks for, so that a failed copy counts as the serial apply
  // counts it.
  Result<bool> commit_due() {
    if (!policy_.enabled || !trees_.target) return true;
    if (held_bytes_ >= policy_.max_bytes) TRY(settle_copies());
    return held_.size() >= policy_.max_changes || held_bytes_ >= policy_.max_bytes ||
           std::chrono::steady_clock::now() - last_commit_ >= policy_.max_wait;
  }

  // The batch's target steps made durable, then its index steps: behind,
  // on the committer, where the next batch may go ahead meanwhile; here
  // otherwise. The index steps of the batch before come first either way.
  Status commit() {
    TRY(settle_copies());
    take_sync_behind();
    bool removes = !held_removals_.empty();
    if (removes || target_sync_failed() || !may_commit_behind()) {
      TRY(finish_commits_behind());
      Status durable = policy_.enabled ? make_target_durable(held_) : Status();
      // A failed sync stops the run with its own error, after this batch.
      if (durable.ok()) TRY(check_roots_held(trees_.roots));
      TRY(carry_out_all(held_));
      if (durable.ok()) durable = take_failed_removal_sync();
      // The batch is carried out, with its warnings; the stop comes after it.
      if (!durable.ok()) {
        held_.clear();
        return durable;
      }
    } else {
      // One batch's index steps behind at most, while the next is synced.
      if (behind_.size() > 1) TRY(finish_oldest_behind());
      commit_behind();
    }
    held_.clear();
    held_removals_.clear();
    held_bytes_ = 0;
    last_commit_ = std::chrono::steady_clock::now();
    return {};
  }

  // Whether the next batch may go ahead of a commit: its copies on
  // workers, which is what gains from it, and none of the cases that copy
  // on this thread throughout. A batch with target removals is committed
  // here: its removals share the trees' state with the steps going ahead.
  bool may_commit_behind() {
    if (!policy_.enabled || !trees_.target || !copies_.enabled() || committers_refused_ ||
        !target_sync_->looked() || target_sync_->each_file() || names_.target_folds())
      return false;
    if (!syncer_) syncer_ = WorkerPool::start(1);
    if (syncer_ && !indexer_) indexer_ = WorkerPool::start(1);
    committers_refused_ = !syncer_ || !indexer_;
    return !committers_refused_;
  }

  // A batch handed to the committers: the syncer makes its target steps
  // durable, then the indexer carries out its index steps, after those of
  // the batch before; meanwhile the next batch is synced.
  struct Behind {
    std::vector<Held> batch;
    std::optional<Result<int>> sync_fd;  // none when it wrote nothing to the target
    std::unordered_map<std::string, IoError> unsynced_dirs;
    std::optional<IoError> sync_error;
    std::latch synced{1};
    std::latch indexed{1};
    bool sync_taken = false;
    // Written by the indexer, read once `indexed` is reached.
    bool begun = false;
    Status result;
  };

  void commit_behind() {
    Behind& behind = behind_.emplace_back();
    behind.batch = std::move(held_);
    if (wrote_target(behind.batch)) behind.sync_fd = target_sync_->hand_over();
    syncer_->submit([this, &behind] { sync_behind(behind); });
    indexer_->submit([this, &behind] { index_behind(behind); });
  }

  // After a failed sync, the later batches' syncs are not even made: their
  // index steps are never begun.
  void sync_behind(Behind& behind) {
    if (behind.sync_fd && !sync_failed_behind_) {
      Status synced = behind.sync_fd->ok() ? sync_file_system(behind.sync_fd->value())
                                           : Status(behind.sync_fd->error());
      if (!synced.ok()) {
        fail_unsynced_steps(behind.batch, synced.error(), behind.unsynced_dirs);
        behind.sync_error = synced.error();
        sync_failed_behind_ = true;
      }
    }
    behind.synced.count_down();
  }

  // After a batch whose index steps failed, or whose sync failed, the
  // serial apply has stopped: the later ones are not begun.
  void index_behind(Behind& behind) {
    behind.synced.wait();
    if (!index_stopped_behind_) {
      // Each root must still be the one held before any index step.
      Status held = behind.sync_error ? Status() : check_roots_held(trees_.roots);
      behind.begun = held.ok();
      behind.result = held.ok() ? carry_out_all(behind.batch) : held;
      if (behind.result.ok() && behind.sync_error) behind.result = *behind.sync_error;
      index_stopped_behind_ = !behind.result.ok();
    }
    behind.indexed.count_down();
  }

  void wait_for_committers() {
    if (syncer_) syncer_->wait_for_all();
    if (indexer_) indexer_->wait_for_all();
  }

  // A removal's target step, right before its index step. Where the path
  // changes kind (the next change makes it anew), the removal is made
  // durable first: else a power cut could keep the index's removal and lose
  // the target's, and every later run would meet the old kind there.
  void remove_from_target_before_index(Held& held, const IndexChange& change) {
    Status removed = remove_from_target(trees_, names_, change);
    if (!removed.ok()) {
      held.warning = warning_for(trees_, change, removed.error());
      return;
    }
    target_sync_->entries_changed(*trees_.target, change.path());
    bool kind_changes =
        held.index + 1 < changes_.size() && changes_[held.index + 1].path() == change.path();
    if (policy_.enabled && kind_changes) make_removal_durable(held, change);
  }

  // The index steps of a batch, in list order. New entries in index
  // directories this run made go ahead (files on workers), since each can
  // be taken back; their outcomes are taken in list order, and from a
  // failed one on, what went ahead is taken back and the steps are made
  // again one by one, as the serial apply makes them.
  Status carry_out_all(std::span<Held> batch) {
    size_t taken = 0;
    for (size_t n = 0; n < batch.size(); ++n) {
      if (index_step_ahead(batch[n])) continue;
      TRY(take_index_steps_ahead(batch, taken, n));
      TRY(carry_out(batch[n]));
      taken = n + 1;
    }
    return take_index_steps_ahead(batch, taken, batch.size());
  }

  // Whether the held change's index step went ahead (one without an index
  // step, which only reports, always does).
  bool index_step_ahead(Held& held) {
    if (held.removal_waits) return false;
    if (held.warning) return true;
    IndexChange change = changes_[held.index];
    const std::string& p = change.path();
    if (p.empty()) return false;
    std::string dir_path = parent_path(p);
    if (!made_index_dirs_.contains(dir_path)) return false;
    index_touched_ = true;
    if (change.kind() == IndexChangeKind::AddDir) {
      held.index_done = create_dir_in(trees_.index, p);
      if (held.index_done->ok()) made_index_dirs_.insert(p);
      return true;
    }
    Result<int> dir = trees_.index.parent_of(p);
    if (!dir.ok()) return false;  // fails at its turn, here
    held.index_job =
        index_writes_.start(dir_path, dir.value(), base_name(p), change.record().save());
    return held.index_job.has_value();
  }

  const Status& index_outcome(const Held& held) const {
    static const Status kNothingToDo;
    if (held.index_job) return index_writes_.outcome(*held.index_job);
    return held.index_done ? *held.index_done : kNothingToDo;
  }

  Status take_index_steps_ahead(std::span<Held> batch, size_t from, size_t to) {
    if (from == to) return {};
    index_writes_.wait();
    size_t failed = from;
    for (; failed < to && index_outcome(batch[failed]).ok(); ++failed)
      reporter_.carried_out(batch[failed].index + 1, batch[failed].warning);
    if (failed < to) take_back_index_steps(batch, failed + 1, to);
    index_writes_.clear();
    for (size_t n = failed; n < to; ++n) TRY(carry_out(batch[n]));
    return {};
  }

  // In reverse list order, so that what a directory holds goes before it.
  // A write that failed may have made its file: it stands in a directory
  // this run made, so it is ours to remove.
  void take_back_index_steps(std::span<Held> batch, size_t from, size_t to) {
    for (size_t n = to; n-- > from;) {
      if (batch[n].warning) continue;
      IndexChange change = changes_[batch[n].index];
      if (change.kind() == IndexChangeKind::AddFile) {
        if (batch[n].index_job)
          (void)remove_in(trees_.index, change.path(), remove_file_at, nullptr);
      } else if (index_outcome(batch[n]).ok() && made_index_dirs_.erase(change.path()) > 0) {
        (void)remove_empty_dir_in(trees_.index, change.path());
      }
    }
  }

  // While a batch is committed behind, a step of the next goes ahead only
  // where it reads nothing that commit writes (the index) and can be taken
  // back: a directory, or a copy on a worker into a directory this run
  // made, which stands at a name nothing held. A removal waits for its own
  // commit anyway. Anything else waits for the commit behind.
  bool may_go_ahead_of_commit(const IndexChange& change) const {
    if (behind_.empty() || change.kind() != IndexChangeKind::AddFile) return true;
    const std::string& p = change.path();
    return copies_.enabled() && !may_be_temporary_name(p) &&
           trees_.made_target_dirs.contains(parent_path(p));
  }

  // The outcome of the newest sync behind, for the steps that went ahead
  // since it was handed over: below a directory it could not make durable,
  // they fail as the serial apply fails them.
  void take_sync_behind() {
    if (behind_.empty() || behind_.back().sync_taken) return;
    Behind& newest = behind_.back();
    newest.synced.wait();
    newest.sync_taken = true;
    if (newest.sync_error) target_sync_->failed_elsewhere(*newest.sync_error, false);
    if (newest.unsynced_dirs.empty()) return;
    unsynced_dirs_.merge(newest.unsynced_dirs);
    fail_steps_below_unsynced_dirs();
  }

  Status finish_commits_behind() {
    take_sync_behind();
    while (!behind_.empty()) TRY(finish_oldest_behind());
    return {};
  }

  // Once a batch's index steps behind are all written, what went ahead of
  // them stands as the serial apply leaves it. When one failed, the serial
  // apply stopped there: the stop takes back what went ahead of it.
  Status finish_oldest_behind() {
    Behind& oldest = behind_.front();
    oldest.indexed.wait();
    if (!oldest.result.ok()) return oldest.result;
    behind_.pop_front();
    return {};
  }

  // The steps that went ahead below a directory whose sync failed are
  // taken back and fail as the serial apply fails them, without trying.
  void fail_steps_below_unsynced_dirs() {
    copies_.wait();
    for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
      IndexChange change = changes_[held->index];
      const IoError* unsynced = in_unsynced_dir(change.path());
      if (held->removal_waits || !unsynced) continue;
      if (made_in_target(*held)) take_back_target_step(*held);
      bool counted =
          held->copy_job || (held->wrote_target && change.kind() == IndexChangeKind::AddFile);
      if (counted) held_bytes_ -= change.record().Len;
      held->copy_job.reset();
      held->wrote_target = false;
      held->warning = warning_for(trees_, change, *unsynced);
    }
    // Nothing but this batch changed the target since the sync was handed over.
    target_sync_->set_touched(wrote_target(held_));
  }

  // The first change whose index step was not carried out: after the one
  // that failed, or the first of the batches not begun.
  size_t first_undone() const {
    if (stopped_at_) return *stopped_at_ + 1;
    for (const Behind& behind : behind_) {
      if (!behind.begun && !behind.batch.empty()) return behind.batch.front().index;
    }
    return held_.empty() ? changes_.size() : held_.front().index;
  }

  // Every target step from change `first` on that went ahead, in reverse
  // list order, so that what a directory holds goes before it. Once the
  // committers are idle.
  void take_back_from(size_t first) {
    copies_.wait();
    take_back_target_steps(held_, first);
    for (auto behind = behind_.rbegin(); behind != behind_.rend(); ++behind)
      take_back_target_steps(behind->batch, first);
    copies_.clear();
    held_.clear();
    behind_.clear();
  }

  void take_back_target_steps(const std::vector<Held>& batch, size_t first) {
    for (auto held = batch.rbegin(); held != batch.rend() && held->index >= first; ++held) {
      if (made_in_target(*held)) take_back_target_step(*held);
    }
  }

  void take_back_target_step(const Held& held) {
    IndexChange change = changes_[held.index];
    if (change.kind() == IndexChangeKind::AddFile) {
      (void)remove_in(*trees_.target, change.path(), remove_file_at, nullptr);
    } else if (change.kind() == IndexChangeKind::AddDir &&
               trees_.made_target_dirs.erase(change.path()) > 0) {
      (void)remove_empty_dir_in(*trees_.target, change.path());
    }
  }

  // Whether the held change made a new entry in the target.
  bool made_in_target(const Held& held) {
    if (!held.copy_job) return held.wrote_target && !held.replaced_target;
    const CopyJob& job = copies_.job(*held.copy_job);
    return job.result.ok() && !job.redo() && !job.replaced;
  }

  static bool wrote_target(std::span<const Held> batch) {
    return std::any_of(batch.begin(), batch.end(), [](const Held& h) { return h.wrote_target; });
  }

  // A removal whose sync failed may still stand on the disk: it warns with
  // the sync's error, the index keeps its entry, and the run stops once the
  // batch is carried out, as after any failed sync.
  void make_removal_durable(Held& held, const IndexChange& change) {
    Status synced = target_sync_->sync();
    if (synced.ok()) return;
    held.warning = warning_for(trees_, change, synced.error());
    if (!failed_removal_sync_) failed_removal_sync_ = synced.error();
  }

  Status take_failed_removal_sync() {
    std::optional<IoError> failed = std::exchange(failed_removal_sync_, std::nullopt);
    return failed ? Status(*failed) : Status();
  }

  // A failed sync (or one of a copied file before it) stops the run once
  // its batch is carried out: every target step of the batch counts as
  // failed, and no later sync could be trusted.
  Status make_target_durable(std::span<Held> batch) {
    if (!wrote_target(batch) && !target_sync_failed()) return {};
    Status synced = target_sync_->sync();
    if (!synced.ok()) fail_unsynced_steps(batch, synced.error(), unsynced_dirs_);
    return synced;
  }

  bool target_sync_failed() const { return target_sync_ && target_sync_->failed(); }

  // When the sync fails, the disk may not hold what the target steps wrote:
  // each of them counts as failed, and its index step is skipped; the
  // directories among them count as not made.
  void fail_unsynced_steps(std::span<Held> batch, const IoError& error,
                           std::unordered_map<std::string, IoError>& unsynced_dirs) const {
    for (Held& held : batch) {
      if (!held.wrote_target) continue;
      IndexChange change = changes_[held.index];
      held.warning = warning_for(trees_, change, error);
      if (change.kind() == IndexChangeKind::AddDir) unsynced_dirs.emplace(change.path(), error);
    }
  }

  // A removal first checks what the index holds at its path: one that
  // fails stops the run there, with nothing of its change done.
  Status carry_out(Held& held) {
    IndexChange change = changes_[held.index];
    if (is_removal(change.kind())) {
      Status checked = check_index_entry_in(trees_.index, change.path());
      if (!checked.ok()) {
        stopped_at_ = held.index;
        return checked;
      }
    }
    if (held.removal_waits) remove_from_target_before_index(held, change);
    if (!held.warning) {
      index_touched_ = true;
      Status indexed = apply_to_index(trees_, change);
      if (!indexed.ok()) {
        stopped_at_ = held.index;
        // A root swapped under the step is what failed it.
        Status roots = check_roots_held(trees_.roots);
        return roots.ok() ? indexed : roots;
      }
      if (change.kind() == IndexChangeKind::AddDir) made_index_dirs_.insert(change.path());
    }
    reporter_.carried_out(held.index + 1, held.warning);
    return {};
  }

  Trees& trees_;
  TargetNames& names_;
  const ChangeList& changes_;
  const CommitPoints& policy_;
  ApplyReporter& reporter_;
  CopiesAhead& copies_;
  IndexWritesAhead& index_writes_;
  std::optional<TargetSync> target_sync_;
  std::vector<Held> held_;
  std::unordered_set<std::string> held_removals_;
  std::unordered_map<std::string, IoError> unsynced_dirs_;
  uint64_t held_bytes_ = 0;
  bool index_touched_ = false;
  std::chrono::steady_clock::time_point last_commit_;
  // The index directories this run made: what is written in them is new,
  // so it can be taken back. Touched by whichever thread carries out the
  // index steps, one at a time.
  std::unordered_set<std::string> made_index_dirs_;
  // The batches handed to the committers, the oldest first: at most two.
  std::deque<Behind> behind_;
  bool committers_refused_ = false;
  // Set by the indexer when an index step failed, by the apply's thread
  // when it stops: no later batch is begun.
  std::atomic<bool> index_stopped_behind_ = false;
  // Written by the syncer alone.
  bool sync_failed_behind_ = false;
  // The change whose index step failed; written by whichever thread
  // carries out the index steps, read once the committers are idle.
  std::optional<size_t> stopped_at_;
  // The sync of a run of removals failed: the run stops after the batch.
  std::optional<IoError> failed_removal_sync_;
  bool stop_told_ = false;
  // Last, so that their threads are joined before what their tasks touch goes.
  std::unique_ptr<WorkerPool> syncer_;
  std::unique_ptr<WorkerPool> indexer_;
};

// Two: freeing blocks waits for the disk, which can take a second request
// meanwhile. None where the apply has no helpers at all.
unsigned release_threads(unsigned helpers) {
  return helpers > 0 ? 2 : 0;
}

}  // namespace

Status apply_indexchanges(const std::string& source, const std::string& index,
                          const std::optional<std::string>& target, const ChangeList& changes,
                          const ApplyOptions& options) {
  RunRoots roots = RunRoots::hold(source, index, target);
  return apply_indexchanges(roots, changes, options);
}

Status apply_indexchanges(RunRoots& roots, const ChangeList& changes, const ApplyOptions& options) {
  unsigned helpers = options.copy_workers.value_or(default_copy_workers());
  Trees trees{roots,
              Tree(roots.source),
              Tree(roots.index),
              std::nullopt,
              index_position_in_target(roots),
              {},
              ReleaseBehind(release_threads(helpers))};
  if (roots.target) trees.target.emplace(*roots.target);
  StderrReporter stderr_reporter;
  ApplyReporter& reporter = options.reporter ? *options.reporter : stderr_reporter;
  TargetNames names({[&](const std::string& p) { return trees.source.parent_of(p); },
                     [&](const std::string& p) { return trees.index.parent_of(p); },
                     [&](const std::string& p) { return trees.target->parent_of(p); },
                     [&] { return trees.target->root_dir(); }});
  unsigned workers = roots.target ? helpers : 0;
  CopiesAhead copies(workers);
  IndexWritesAhead index_writes(workers);
  Run run(trees, names, changes, options.commits, reporter, copies, index_writes);
  Status applied = run.apply_all();
  if (roots.target) names.remove_probe_left_behind();
  // Also after a failure: what was carried out stays carried out, on disk.
  Status synced = run.sync_trees();
  return applied.ok() ? synced : applied;
}

}  // namespace dorvex
