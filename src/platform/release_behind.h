// The last references of removed files, dropped on threads of their own.
// Freeing a file's blocks can wait for the disk (a discard on each free, on
// disks mounted with it; the extents of a large file), while the removal
// itself, the name gone from its directory, does not have to.
#pragma once

#include "descriptor_budget.h"
#include "executor.h"
#include "posix_fs.h"

namespace dorvex {

class ReleaseBehind {
 public:
  // `threads` 0, too few descriptors in `budget`, or no thread could be
  // started: every reference is dropped at once, where it is released.
  explicit ReleaseBehind(unsigned threads,
                         DescriptorBudget& budget = DescriptorBudget::of_process());

  // Whether files in `dir` are held: on ext4, xfs, btrfs and f2fs, with
  // threads to drop them.
  bool holds_in(int dir) const;
  // A reference to the entry `name` in `dir` itself (a link not followed),
  // to be taken before it is unlinked where `holds_in(dir)`; invalid where
  // none can be had.
  Fd hold(int dir, const char* name);
  // Dropped on a thread of its own; waits while many are still held.
  void release(Fd held);
  // Until every reference released is dropped.
  void wait();

 private:
  DescriptorReservation held_;  // a unit a reference held
  // Last, so that what it still holds is dropped before it goes.
  Executor drops_;
};

}  // namespace dorvex
