#include "run_lock.h"

#include "platform/dir_lock.h"
#include "platform/posix_fs.h"

namespace dorvex {

namespace {

// Held until the process exits.
struct HeldLocks {
  std::string index;
  Fd root;
  Fd parent;  // a first run's, until the end too
};

HeldLocks& held() {
  static HeldLocks locks;
  return locks;
}

IoError in_use() {
  return IoError::message("the index is in use by another run");
}

// Locks `dir` into `slot`; refused when another run holds it.
Status lock_into(Fd& slot, Fd dir) {
  Result<bool> locked = try_lock_exclusive(dir);
  if (locked.ok() && !locked.value()) return in_use();
  if (locked.ok()) slot = std::move(dir);
  return {};
}

}  // namespace

Status lock_index_for_this_run(const std::string& index) {
  HeldLocks& locks = held();
  locks.index = index;
  Result<Fd> root = open_dir_to_lock(index);
  if (root.ok()) return lock_into(locks.root, std::move(root).value());
  if (root.error().code() != ENOENT) return {};
  Result<Fd> parent = open_dir_to_lock(parent_as_written(index));
  if (!parent.ok()) return {};
  TRY(lock_into(locks.parent, std::move(parent).value()));
  // Another first run may have created the root meanwhile and moved on to it.
  root = open_dir_to_lock(index);
  if (root.ok()) return lock_into(locks.root, std::move(root).value());
  return {};
}

void lock_created_index_root() {
  HeldLocks& locks = held();
  if (!locks.parent.valid() || locks.root.valid()) return;
  Result<Fd> root = open_dir_to_lock(locks.index);
  // A run that took it first in the instant since the creation goes on as
  // well; nothing this run could do about that.
  if (root.ok()) (void)lock_into(locks.root, std::move(root).value());
}

}  // namespace dorvex
