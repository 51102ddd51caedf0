// Making a directory, with the umask's bits or with exactly the ones asked.
// Part of the POSIX layer.
#pragma once

#include <sys/types.h>

#include <string>

#include "result.h"

namespace dorvex {

// mkdir with mode 0777 before the umask: one level, EEXIST whatever stands
// at the name.
Status create_dir_at(int dir, const char* name);

// mkdir with exactly `permissions` (rwx bits), whatever the umask. Made 0700
// first and then set without following a link, so it is never looser than
// asked meanwhile. EEXIST whatever stands at the name: an existing directory
// is left as it is.
Status create_dir_with_permissions_at(int dir, const char* name, mode_t permissions);

// create_dir_at by path: for a tree root, which is created as typed.
Status create_dir(const std::string& path);
Status create_dir_with_permissions(const std::string& path, mode_t permissions);

}  // namespace dorvex
