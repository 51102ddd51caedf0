// Reaching a directory: by a path as the kernel resolves it, or below a root
// without following any symlink, so that a link planted inside a tree cannot
// lead a change out of it. Part of the POSIX layer.
#pragma once

#include <string>
#include <string_view>

#include "posix_fs.h"
#include "result.h"

namespace dorvex {

// The directory at `path`, following links (O_PATH: searchable, not read).
Result<Fd> open_dir(const std::string& path);

// The directory at `relative` below `root_fd`, reached without following any
// symlink (ELOOP at a link) and without leaving `root_fd`; the empty path is
// `root_fd` itself. Uses openat2 where the kernel has it (a path longer than
// the kernel takes in one call goes in several steps), else one openat per
// component.
Result<Fd> open_beneath(int root_fd, std::string_view relative);

}  // namespace dorvex
