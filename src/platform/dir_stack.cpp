/*
 * Keeps a depth-first walk's directories on a stack while closing those far above the top. Closing
 * records device and inode; popping back to a closed directory reopens it through its child's ".."
 * and compares both.
 */
#include "dir_stack.h"

#include <utility>

namespace dorvex {

Result<ListedDir> open_listed_dir(int parent, const char* name) {
  TRY_ASSIGN(Fd fd, open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  // A failed listing still returns success here; callers check entries.read_error().
  DirListing entries = read_dir(fd.get());
  return ListedDir{std::move(fd), std::move(entries)};
}

DirStack::DirStack(ListedDir root, DescriptorReservation held_open)
    : held_open_(std::move(held_open)) {
  dirs_.push_back(StackedDir{std::move(root)});
}

Status DirStack::push(ListedDir child) {
  dirs_.push_back(StackedDir{std::move(child)});
  size_t open = held_open_.units();
  // With 2 units, the fourth directory closes index 1. The index is at least 1, so the root stays
  // open.
  if (dirs_.size() > open + 1) TRY(close_for_now(dirs_[dirs_.size() - 1 - open]));
  return {};
}

Status DirStack::pop() {
  // Must precede pop_back: the child's descriptor is the way back up.
  if (dirs_.size() >= 2 && !dirs_[dirs_.size() - 2].dir.fd.valid()) {
    TRY(reopen_from(dirs_[dirs_.size() - 2], dirs_.back()));
  }
  dirs_.pop_back();
  return {};
}

Status DirStack::close_for_now(StackedDir& held) {
  TRY_ASSIGN(struct stat st, stat_at(held.dir.fd.get(), "", AT_EMPTY_PATH));
  held.dev = st.st_dev;
  held.ino = st.st_ino;
  held.dir.fd.reset();
  return {};
}

Status DirStack::reopen_from(StackedDir& held, const StackedDir& child) {
  TRY_ASSIGN(Fd fd, open_at(child.dir.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  TRY_ASSIGN(struct stat st, stat_at(fd.get(), "", AT_EMPTY_PATH));
  if (st.st_dev != held.dev || st.st_ino != held.ino) {
    return IoError::message("a directory of the tree was moved meanwhile");
  }
  held.dir.fd = std::move(fd);
  return {};
}

}  // namespace dorvex
