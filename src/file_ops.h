// The file operations that change a tree: create a directory, copy a file,
// write a small file, remove a file or a whole directory tree. Part of the
// POSIX layer; knows nothing of backups.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace dorvex {

// mkdir with mode 0777 before the umask: one level, EEXIST whatever stands
// at the path.
Status create_dir(const std::string& path);

// Copies the regular file at `source` (links followed) to `dest` with exactly
// its permission bits. The bytes go to a temporary file in the destination's
// directory that replaces `dest` only once complete, so a failed copy leaves
// an older `dest` as it was. A source that is not a regular file (a named
// pipe, a device, a directory, ...) is refused without waiting on it.
Status copy_file(const std::string& source, const std::string& dest);

// Creates (0666 before the umask) or truncates the file and writes `text`.
Status write_index_file(const std::string& path, std::string_view text);

Status remove_file(const std::string& path);

// A symlink at `path` is removed alone. Otherwise the directory and all below
// it are removed depth-first, every step relative to a descriptor opened
// without following links, so no link inside (or one swapped in meanwhile)
// leads the removal out of the tree. Stops at the first failure.
Status remove_dir_tree(const std::string& path);

}  // namespace dorvex
