// Putting what was written on the disk: one file, or a whole file system.
// Part of the POSIX layer.
#pragma once

#include <string>

#include "posix_fs.h"
#include "result.h"

namespace dorvex {

// A descriptor of the directory `dir` that can be synced (an O_PATH one
// cannot; one will do as `dir`).
Result<Fd> reopen_dir_to_sync(int dir);

// syncfs(2): every write to the file system that holds `fd` is on its disk.
// Reports a write-back failure of that file system since `fd` was opened,
// and EROFS where the file system is read-only by then: what was written
// may not have reached its disk.
Status sync_file_system(int fd);

// fsync(2) of one file or directory.
Status sync_file(int fd);

}  // namespace dorvex
