// One run at a time per index: a run holds an exclusive lock on the index
// root from before the diff until it exits, so a second run on the same
// index (a cron run started while the last one still waits at its prompt or
// applies) is refused at once instead of applying the same list again.
#pragma once

#include "platform/held_dir.h"
#include "platform/result.h"

namespace dorvex {

// Locks the index root the run holds or, while it does not exist yet (a
// first run), the directory it is to be created in; two first runs of
// indexes in one directory therefore exclude each other. Fails with "the
// index is in use by another run" when another run holds the lock. Never
// waits. Where nothing can be locked (no such directory, a file system
// without locks) the run goes on unlocked and the diff or the apply says
// what is wrong. A root another first run made meanwhile is held from now on.
Status lock_index_for_this_run(HeldDir& index);

// This run has just created the index root: it takes the root's lock too,
// so a run started from now on finds the index in use.
void lock_created_index_root(const HeldDir& index);

}  // namespace dorvex
