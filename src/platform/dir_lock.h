// An exclusive advisory lock on a directory itself (flock on its own
// descriptor), so taking it creates no file. Knows nothing of backups.
#pragma once

#include <string>

#include "posix_fs.h"
#include "result.h"

namespace dorvex {

// What stands at `path` (links followed), when it is a directory that can
// be opened for reading; the lock lives as long as the descriptor.
Result<Fd> open_dir_to_lock(const std::string& path);

// Takes the lock without waiting: false when another open of the directory
// holds it. An error only where the file system cannot lock at all.
Result<bool> try_lock_exclusive(const Fd& dir);

// The directory that holds the last component of `path` as written:
// "a/b/" gives "a", "b" gives ".", "/b" and "/" give "/".
std::string parent_as_written(const std::string& path);

}  // namespace dorvex
