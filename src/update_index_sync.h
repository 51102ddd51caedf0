// The synchronous engine: every question answered by one system call at the
// moment it is asked. Serves wherever threads cannot be started: there the
// kernel cannot start the workers an io_uring queue would need either.
#pragma once

#include <cstddef>

#include "update_index_engine.h"

namespace dorvex {

struct SyncWalkIo {
  void start(const LevelRef&, const IndexPlace&) {}
  Result<struct stat> status(Level& level, size_t i) {
    return entry_status(level.source.get(), level.entries[i].name);
  }
  Result<bool> stored_equals(Level& level, size_t i, const IndexFile& fresh) {
    return stored_record_equals(level.index, level.entries[i].name, fresh);
  }
  Result<LevelRef> enter(Level& level, size_t i) { return open_child(level, level.entries[i]); }
  void done(Level&, size_t) {}
  void leave(Level&) {}
  void release_ahead() {}
};

static_assert(WalkIo<SyncWalkIo>);

}  // namespace dorvex
