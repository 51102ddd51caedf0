#include "run_lock.h"

#include <fcntl.h>

#include "platform/dir_lock.h"
#include "platform/posix_fs.h"

namespace dorvex {

namespace {

// Held until the process exits.
struct HeldLocks {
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
Status lock_into(Fd& slot, Result<Fd> dir) {
  if (!dir.ok()) return {};
  Result<bool> locked = try_lock_exclusive(dir.value());
  if (locked.ok() && !locked.value()) return in_use();
  if (locked.ok()) slot = std::move(dir).value();
  return {};
}

}  // namespace

Status lock_index_for_this_run(HeldDir& index) {
  HeldLocks& locks = held();
  if (index.exists()) return lock_into(locks.root, index.reopen());
  if (index.missing().size() != 1 || index.anchor_fd() < 0) return {};
  TRY(lock_into(locks.parent, open_at(index.anchor_fd(), ".", O_RDONLY | O_DIRECTORY)));
  // Another first run may have created the root meanwhile and moved on to it.
  index.look_again();
  if (index.exists()) return lock_into(locks.root, index.reopen());
  return {};
}

void lock_created_index_root(const HeldDir& index) {
  HeldLocks& locks = held();
  if (!locks.parent.valid() || locks.root.valid()) return;
  // A run that took it first in the instant since the creation goes on as
  // well; nothing this run could do about that.
  (void)lock_into(locks.root, index.reopen());
}

}  // namespace dorvex
