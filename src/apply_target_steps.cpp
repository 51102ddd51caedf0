#include "apply_target_steps.h"

#include <cerrno>

#include "platform/copy_source.h"
#include "platform/create_dir.h"
#include "platform/fs_kind.h"
#include "platform/name_folding.h"
#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "platform/remove_tree.h"
#include "platform/syncs.h"
#include "platform/temp_copy.h"
#include "platform/temporary_name.h"
#include "platform/write_file.h"

namespace dorvex {

namespace {

// The status of the entry at `p` in `tree` itself, a link not followed.
Result<struct stat> status_in_tree(Tree& tree, const std::string& p) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return stat_at(dir, base_name(p), AT_SYMLINK_NOFOLLOW);
}

Status create_dir_below(Tree& tree, const std::string& p) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return create_dir_at(dir, base_name(p));
}

Result<struct stat> root_status(Tree& tree) {
  TRY_ASSIGN(int root, tree.root_dir());
  return stat_at(root, "", AT_EMPTY_PATH);
}

// A target directory keeps its source's access, plus the owner's rwx so that
// later runs can still write into it; it never opens up more than the source.
// A source directory gone since the diff gives the owner alone.
mode_t target_dir_permissions(Tree& source, const std::string& p) {
  Result<struct stat> st = p.empty() ? root_status(source) : status_in_tree(source, p);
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
LeftoverTest leftover_test(ApplySideTrees& trees, TargetNames& names, const IndexAccess& index,
                           const std::string& p) {
  return [&trees, &names, &index, &p](const char* name) {
    bool folds = names.target_folds();
    return !stands_beside(trees.source, p, name, folds) &&
           !stands_beside(index.tree(), p, name, folds);
  };
}

// `remove` is one of file_ops' removals.
template <class Removal>
Status remove_in(Tree& tree, const std::string& p, Removal remove, ReleaseBehind* released) {
  Result<int> dir = tree.parent_of(p);
  Status removed = dir.ok() ? remove(dir.value(), base_name(p), released) : Status(dir.error());
  tree.changed(p);
  return removed;
}

// Opened before anything in the target is looked at, so that a source that
// cannot be backed up gives its own failure, whatever the target holds.
Result<BackupSource> open_source_of(ApplySideTrees& trees, const std::string& p) {
  TRY_ASSIGN(int source_dir, trees.source.parent_of(p));
  return open_backup_source_at(source_dir, base_name(p));
}

Status copy_opened(ApplySideTrees& trees, TargetNames& names, TargetSync& sync,
                   const IndexAccess& index, const std::string& p, const BackupSource& from,
                   bool& replaced) {
  TRY_ASSIGN(int target_dir, trees.target->parent_of(p));
  if (!sync.looked()) sync.look_at(target_dir);
  bool sync_failed = false;
  // Unknown for a link, which then counts as replacing what stood there.
  replaced = true;
  Status copied =
      back_up_to_at(from, target_dir, base_name(p), leftover_test(trees, names, index, p),
                    {sync.each_file(), in_made_dir(trees, names, p), &sync_failed, &replaced});
  if (sync_failed) sync.failed_elsewhere(copied.error(), true);
  return said_of_name(base_name(p), Made::Copy, copied);
}

}  // namespace

// The empty path is the root itself, made in the directory held for it.
Status create_dir_in(Tree& tree, const std::string& p) {
  if (p.empty()) return tree.make_root(std::nullopt);
  Status made = create_dir_below(tree, p);
  tree.changed(p);
  return made;
}

Status write_file_in(Tree& tree, const std::string& p, std::string_view text) {
  TRY_ASSIGN(int dir, tree.parent_of(p));
  return write_file_at(dir, base_name(p), text);
}

Status remove_file_in(Tree& tree, const std::string& p) {
  return remove_in(tree, p, remove_file_at, nullptr);
}

Status remove_entry_in(Tree& tree, const std::string& p, ReleaseBehind* released) {
  Result<int> dir = tree.parent_of(p);
  if (!dir.ok() && dir.error().code() == ENOENT) return {};
  Status removed =
      dir.ok() ? remove_entry_at(dir.value(), base_name(p), released) : Status(dir.error());
  tree.changed(p);
  return removed;
}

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

void TargetSync::look_at(int target_dir) {
  looked_ = true;
  fuse_ = on_fuse(target_dir);
  each_file_ = each_file_ || fuse_;
  // Before the first copy: a write-back failure of a copy's data is then
  // reported to this descriptor even where another process's sync saw it
  // first, which a descriptor opened after it would not be told. (Losing
  // metadata turns the file system read-only or fails every sync.)
  if (!each_file_) (void)root_to_sync();
}

void TargetSync::look_after_making(Tree& tree, const std::string& p) {
  if (looked_) return;
  Result<int> dir = p.empty() ? tree.root_dir() : tree.parent_of(p);
  if (dir.ok()) look_at(dir.value());
}

void TargetSync::entries_changed(Tree& tree, const std::string& relative) {
  touched_ = true;
  if (!each_file_) return;
  std::string key = relative.empty() ? ".." : parent_path(relative);
  if (changed_dirs_.contains(key)) return;
  // One that cannot be opened fails the next sync, so nothing is recorded
  // on a promise the disk may not keep.
  changed_dirs_.emplace(key, open_changed_dir(tree, relative));
}

Status TargetSync::sync() {
  if (failed_) {
    touched_ = false;
    changed_dirs_.clear();
    return *failed_;
  }
  Status synced = sync_now();
  if (!synced.ok()) failed_ = synced.error();
  return synced;
}

void TargetSync::failed_elsewhere(const IoError& error, bool of_one_file) {
  if (of_one_file && fuse_ && error.code() == ENOSPC) return;
  if (!failed_) failed_ = error;
}

Result<int> TargetSync::hand_over() {
  touched_ = false;
  return root_to_sync();
}

// Opened once the list may have created the root: before the first copy,
// or else at the first sync.
Result<int> TargetSync::root_to_sync() {
  if (!root_fd_.valid()) {
    TRY_ASSIGN(int root, root_.root_dir());
    TRY_ASSIGN(root_fd_, reopen_dir_to_sync(root));
  }
  return root_fd_.get();
}

Status TargetSync::sync_now() {
  if (each_file_) {
    touched_ = false;
    return sync_changed_dirs();
  }
  TRY_ASSIGN(int fd, hand_over());
  return sync_file_system(fd);
}

Result<Fd> TargetSync::open_changed_dir(Tree& tree, const std::string& relative) {
  if (relative.empty()) {
    TRY_ASSIGN(int root, root_.root_dir());
    return open_at(root, "..", O_RDONLY | O_DIRECTORY);
  }
  TRY_ASSIGN(int dir, tree.parent_of(relative));
  return reopen_dir_to_sync(dir);
}

Status TargetSync::sync_changed_dirs() {
  Status synced;
  for (auto& [key, dir] : changed_dirs_) {
    Status one = dir.ok() ? sync_file(dir.value().get()) : Status(dir.error());
    if (synced.ok() && !one.ok()) synced = one;
  }
  changed_dirs_.clear();
  return synced;
}

TargetWarning warning_for(const ApplySideTrees& trees, const IndexChange& change,
                          const IoError& error) {
  const std::string& p = change.path();
  std::string target_path = join_path(trees.target->root(), p);
  const std::string& index_root = trees.roots.index.path();
  switch (change.kind()) {
    case IndexChangeKind::AddDir:
      return {TargetWarning::Kind::CreateDir, target_path, {}, error};
    case IndexChangeKind::AddFile:
      return {TargetWarning::Kind::CopyFile, target_path, join_path(trees.source.root(), p), error};
    case IndexChangeKind::RemoveFile:
      return {TargetWarning::Kind::RemoveFile, target_path, join_path(index_root, p), error};
    case IndexChangeKind::RemoveDir:
      break;
  }
  return {TargetWarning::Kind::RemoveDir, target_path, join_path(index_root, p), error};
}

void fail_unsynced_steps(const ApplySideTrees& trees, const ChangeList& changes,
                         std::span<HeldChange> batch, const IoError& error,
                         UnsyncedDirs& unsynced_dirs) {
  for (HeldChange& held : batch) {
    if (!held.wrote_target) continue;
    IndexChange change = changes[held.index];
    held.warning = std::make_unique<TargetWarning>(warning_for(trees, change, error));
    if (change.kind() == IndexChangeKind::AddDir) unsynced_dirs.add(change.path(), error);
  }
}

Status add_dir_to_target(ApplySideTrees& trees, TargetNames& names, TargetSync& sync,
                         const std::string& p) {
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

bool in_made_dir(const ApplySideTrees& trees, TargetNames& names, const std::string& p) {
  return !names.target_folds() && trees.made_target_dirs.contains(parent_path(p));
}

Status copy_between(ApplySideTrees& trees, TargetNames& names, TargetSync& sync,
                    const IndexAccess& index, const std::string& p, bool& replaced) {
  TRY_ASSIGN(BackupSource from, open_source_of(trees, p));
  return copy_opened(trees, names, sync, index, p, from, replaced);
}

Status source_failure_first(ApplySideTrees& trees, const std::string& p, const Status& refused) {
  if (refused.ok()) return refused;
  Result<BackupSource> from = open_source_of(trees, p);
  return from.ok() ? refused : Status(from.error());
}

Status copy_to_target(ApplySideTrees& trees, TargetNames& names, TargetSync& sync,
                      const IndexAccess& index, const std::string& p, bool& replaced) {
  replaced = false;
  TRY_ASSIGN(BackupSource from, open_source_of(trees, p));
  TRY(names.check_not_below_collision(p));
  TRY(names.settle_copy_target(p));
  TRY(copy_opened(trees, names, sync, index, p, from, replaced));
  names.created(p);
  return {};
}

bool out_of_space(const Status& done) {
  return !done.ok() && (done.error().code() == ENOSPC || done.error().code() == EDQUOT);
}

Status remove_from_target(ApplySideTrees& trees, TargetNames& names, const IndexAccess& index,
                          const IndexChange& change) {
  const std::string& p = change.path();
  bool is_dir = change.kind() == IndexChangeKind::RemoveDir;
  TRY_ASSIGN(bool keep, names.keeps_target_entry(p, is_dir));
  if (keep) return {};  // the source holds it under another spelling
  // Whatever stands there is the backup's own entry, of whichever kind.
  TRY(remove_entry_in(*trees.target, p, &trees.released));
  names.removed(p);
  remove_leftover_in_target(trees, names, index, p);
  return {};
}

void remove_leftover_in_target(ApplySideTrees& trees, TargetNames& names, const IndexAccess& index,
                               const std::string& p) {
  Result<int> dir = trees.target->parent_of(p);
  if (dir.ok())
    remove_leftover_of(dir.value(), base_name(p), leftover_test(trees, names, index, p));
}

bool reaches_index(const ApplySideTrees& trees, const IndexChange& change) {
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

}  // namespace dorvex
