// The directories of a depth-first walk, from the one it started at down to
// the one at hand, with a bounded number of them open: a deep tree costs no
// more descriptors than a shallow one. Part of the POSIX layer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "descriptor_budget.h"
#include "posix_fs.h"
#include "result.h"

namespace dorvex {

// One directory of the walk: its descriptor, its whole listing (read before
// anything in it is acted on) and the next entry to handle.
struct ListedDir {
  Fd fd;
  DirListing entries;
  size_t next = 0;

  bool done() const { return next == entries.size(); }
  DirEntry take_next() { return entries[next++]; }
};

// Opens `name` in `parent` without following a link and lists it whole.
Result<ListedDir> open_listed_dir(int parent, const char* name);

class DirStack {
 public:
  // Holds `root` and, below it, as many directories open as `held_open`
  // has units.
  DirStack(ListedDir root, DescriptorReservation held_open);

  bool empty() const { return dirs_.empty(); }
  ListedDir& top() { return dirs_.back().dir; }

  // Enters `child`. The directory that leaves the window of those held open
  // is closed for now; which directory it was is kept.
  Status push(ListedDir child);

  // Leaves the top directory. The one below it, if it was closed, is
  // reopened from it through ".." (never a link) and must be the directory
  // it was, else the walk stops: the tree was moved meanwhile.
  Status pop();

 private:
  // A directory of the stack: open, or closed for now with its identity kept.
  struct StackedDir {
    ListedDir dir;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  static Status close_for_now(StackedDir& held);
  static Status reopen_from(StackedDir& held, const StackedDir& child);

  std::vector<StackedDir> dirs_;
  DescriptorReservation held_open_;
};

}  // namespace dorvex
