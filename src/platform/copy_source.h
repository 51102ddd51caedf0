// What a copy reads from: an entry looked at without opening it, the regular
// file it is opened as, the text of a link. Part of the POSIX layer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "posix_fs.h"
#include "result.h"

namespace dorvex {

// An open regular file to copy, with its permission bits and owner (the
// copy keeps setuid and setgid only where it has the same owner and group),
// and its length and the space it takes (a file shorter in space than in
// length may have holes, which the copy keeps).
struct CopySource {
  Fd fd;
  mode_t permissions;
  uid_t owner;
  gid_t group;
  off_t size;
  blkcnt_t blocks;  // of 512 bytes
};

// An entry looked at through an O_PATH descriptor, which reads nothing and
// opens nothing: a device is not opened (which can act: a tape rewinds, a
// terminal becomes the controlling one) and a named pipe is not waited on.
struct LookedAt {
  Fd fd;  // O_PATH
  struct stat status;
};

// `name` in `dir` itself when `follow_link` is false (a link is looked at,
// not followed); otherwise what it leads to, every link on the way followed
// (ENOENT for a dangling link).
Result<LookedAt> look_at(int dir, const char* name, bool follow_link);

// Opens for a copy the regular file that look_at(dir, name, follow_link)
// found, through its descriptor rather than the name, so that nothing put
// at the name since is opened; refused as not a regular file otherwise.
// Every open of a source carries O_NOCTTY and O_NONBLOCK. Without /proc the
// name is opened again and must still lead to the same file, its kind taken
// again from the open descriptor.
Result<CopySource> open_copy_source(const LookedAt& looked, int dir, const char* name,
                                    bool follow_link);

// look_at and open_copy_source, not following a link: only a regular file
// at the name is opened; anything else (a link, a named pipe, a device, a
// directory, ...) is refused before it is opened.
Result<CopySource> open_copy_source_at(int dir, const char* name);

// The text of the symbolic link `name` in `dir` (or of the link an O_PATH
// descriptor `dir` refers to, when `name` is empty).
Result<std::string> read_link_at(int dir, const char* name);

}  // namespace dorvex
