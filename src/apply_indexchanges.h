// Carries out a confirmed change list: target first, index last.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "apply_report.h"
#include "indexchanges.h"
#include "platform/result.h"
#include "run_roots.h"

namespace dorvex {

// No index record or index directory may reach the disk before what it
// records is on the target's disk. Target steps go ahead; the index steps
// wait, in list order, for a commit point: one sync of the target's file
// system makes every target step before them durable, then they are carried
// out. A commit point comes when enough data was copied, enough changes
// wait, or enough time passed since the last one, and at the end.
struct CommitPoints {
  // Off only in the benchmark build that shows what they cost: then nothing
  // is synced at all.
  bool enabled = true;
  uint64_t max_bytes = uint64_t{256} << 20;
  uint64_t max_changes = 8192;
  // Bounds how long a slow disk holds the index behind the target.
  std::chrono::milliseconds max_wait{5000};
  // Sync each copied file and each changed directory instead of the file
  // system; chosen by itself on a FUSE target, where syncfs may not reach
  // the disk, and forced by tests.
  bool sync_each_file = false;
};

struct ApplyOptions {
  CommitPoints commits;
  // The progress line and warnings on standard error when null.
  ApplyReporter* reporter = nullptr;
  // How many worker threads make the file copies of a batch ahead of its
  // commit point: sized from the cores when unset; 0 makes every copy on
  // the calling thread, in list order. What the apply writes, reports and
  // leaves is the same either way.
  std::optional<unsigned> copy_workers;
};

// Applies every change in order, drawing the progress line and printing a
// warning for each target failure on standard error. Returns the error of
// the first index step that fails, or of the first sync of the target that
// fails (once its batch is carried out, with a warning for each of its
// target steps); the changes before it stay applied, and nothing after it
// does (a copy that replaced an older file keeps the new bytes), as where
// an apply committing after every change would have stopped. Before it
// returns, the target and the index are synced to their disks.
Status apply_indexchanges(const std::string& source, const std::string& index,
                          const std::optional<std::string>& target, const ChangeList& changes,
                          const ApplyOptions& options = {});

// The same from the roots the run holds, never their paths: a root the
// list makes is made in the directory held for it. At each commit point,
// before any index step, every root path must still name the directory
// held (else "the {source|index|target} was moved or mounted over during
// the run": the batch's target steps are taken back). A target step that
// would write or remove at the index, inside it or over it (an index kept
// in the target) warns with "the index lies at or below this path" and its
// index step is skipped.
Status apply_indexchanges(RunRoots& roots, const ChangeList& changes,
                          const ApplyOptions& options = {});

}  // namespace dorvex
