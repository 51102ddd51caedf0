#include "remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dir_stack.h"
#include "posix_fs.h"

namespace dorvex {

namespace {

// `holding`: a releaser known to hold files in `dir`, or none.
Status unlink_file(int dir, const char* name, ReleaseBehind* holding) {
  Fd held = holding ? holding->hold(dir, name) : Fd();
  TRY(unlink_at(dir, name));
  if (holding) holding->release(std::move(held));
  return {};
}

ReleaseBehind* holding_in(int dir, ReleaseBehind* releaser) {
  return releaser && releaser->holds_in(dir) ? releaser : nullptr;
}

}  // namespace

Status remove_file_at(int dir, const char* name, ReleaseBehind* releaser) {
  return unlink_file(dir, name, holding_in(dir, releaser));
}

namespace {

Result<ListedDir> open_for_removal(int parent, const char* name) {
  TRY_ASSIGN(ListedDir dir, open_listed_dir(parent, name));
  if (dir.entries.read_error()) return *dir.entries.read_error();
  return dir;
}

// Depth-first on an explicit stack, so depth costs heap, not call stack,
// and a bounded number of descriptors. A directory's own entry is removed
// once it has been emptied. `holding` was asked once, of the tree's root.
Status remove_contents(ListedDir root, ReleaseBehind* holding) {
  DirStack stack(std::move(root),
                 reserve_descriptors({.part_of = 16, .at_least = 2, .at_most = 64}));
  for (;;) {
    ListedDir& top = stack.top();
    if (top.done()) {
      TRY(stack.pop());
      if (stack.empty()) return {};
      ListedDir& parent = stack.top();
      const char* emptied = parent.entries[parent.next - 1].name;
      TRY(remove_empty_dir_at(parent.fd.get(), emptied));
      continue;
    }
    DirEntry entry = top.take_next();
    TRY_ASSIGN(bool descend, is_directory(top.fd.get(), entry));
    if (!descend) {
      TRY(unlink_file(top.fd.get(), entry.name, holding));
      continue;
    }
    TRY_ASSIGN(ListedDir child, open_for_removal(top.fd.get(), entry.name));
    TRY(stack.push(std::move(child)));
  }
}

}  // namespace

Status remove_empty_dir_at(int dir, const char* name) {
  return unlink_at(dir, name, AT_REMOVEDIR);
}

Status remove_dir_tree_at(int dir, const char* name, ReleaseBehind* releaser) {
  TRY_ASSIGN(struct stat st, stat_at(dir, name, AT_SYMLINK_NOFOLLOW));
  if (S_ISLNK(st.st_mode)) return remove_file_at(dir, name);
  TRY_ASSIGN(ListedDir root, open_for_removal(dir, name));
  TRY(remove_contents(std::move(root), holding_in(dir, releaser)));
  return remove_empty_dir_at(dir, name);
}

Status remove_entry_at(int dir, const char* name, ReleaseBehind* releaser) {
  Result<struct stat> st = stat_at(dir, name, AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) return st.error().code() == ENOENT ? Status() : Status(st.error());
  if (S_ISDIR(st.value().st_mode)) return remove_dir_tree_at(dir, name, releaser);
  Status removed = remove_file_at(dir, name, releaser);
  if (removed.ok() || removed.error().code() != ENOENT) return removed;
  // Gone meanwhile, unless it still stands there.
  Result<struct stat> again = stat_at(dir, name, AT_SYMLINK_NOFOLLOW);
  if (!again.ok() && again.error().code() == ENOENT) return {};
  return removed;
}

}  // namespace dorvex
