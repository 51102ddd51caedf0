// Removing a file, an empty directory or a whole directory tree, never
// following a link out of it. Part of the POSIX layer.
#pragma once

#include "release_behind.h"
#include "result.h"

namespace dorvex {

// unlinkat: a symlink at the name goes, not what it points to. With a
// `releaser`, the file's last reference is dropped on its thread.
Status remove_file_at(int dir, const char* name, ReleaseBehind* releaser = nullptr);

// rmdir: only an empty directory goes.
Status remove_empty_dir_at(int dir, const char* name);

// A symlink at the name is removed alone. Otherwise the directory and all
// below it are removed depth-first, every step relative to a descriptor
// opened without following links, so no link inside (or one swapped in
// meanwhile) leads the removal out of the tree. Stops at the first failure.
// With a `releaser`, the files' last references are dropped on its thread.
Status remove_dir_tree_at(int dir, const char* name, ReleaseBehind* releaser = nullptr);

// Whatever stands at the name goes, by its own kind: a file or a link (never
// followed) as remove_file_at takes it, a directory as remove_dir_tree_at.
// Nothing at the name leaves nothing to do: that is no failure (an unlink
// that says ENOENT while the entry still stands is one).
Status remove_entry_at(int dir, const char* name, ReleaseBehind* releaser = nullptr);

}  // namespace dorvex
