// The file operations that change a tree: create a directory, copy a file,
// write a small file, remove a file or a whole directory tree. Part of the
// POSIX layer; knows nothing of backups.
//
// The `_at` forms act on one name in a directory descriptor. Reach that
// directory with `open_beneath`, which never follows a symlink, so a link
// planted at a directory inside a tree cannot lead a change out of it. A
// path form resolves its path as the kernel does, following links.
#pragma once

#include <sys/types.h>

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

// mkdir with mode 0777 before the umask: one level, EEXIST whatever stands
// at the name.
Status create_dir_at(int dir, const char* name);

// mkdir with exactly `permissions` (rwx bits), whatever the umask. Made 0700
// first and then set without following a link, so it is never looser than
// asked meanwhile. EEXIST whatever stands at the name: an existing directory
// is left as it is.
Status create_dir_with_permissions_at(int dir, const char* name, mode_t permissions);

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

// Opens `name` in `dir` for a copy, following a link at the name itself. A
// file that is not regular (a named pipe, a device, a directory, ...) is
// refused without waiting on it.
Result<CopySource> open_copy_source_at(int dir, const char* name);

// Copies every byte of `source` to `name` in `dir` with its permission bits
// (the holes of a sparse source stay holes where the file system has them),
// less setuid where the copy's owner is not the source's and setgid where
// the copy's group is not the source's (ownership is not carried, so root
// would otherwise make a user's file setuid-root). The bytes go to a
// temporary file in `dir` that replaces the name only once complete, so a
// failed copy leaves an older file as it was, and a link at the name is
// replaced, never written through. A close that fails after the writes
// fails the copy too; an unnamed temporary file is closed only once linked
// at the name, so its copy may then stand there.
Status copy_to_at(const CopySource& source, int dir, const char* name);

// Creates (0666 before the umask) or truncates the file and writes `text`;
// a close that fails after the writes fails the write.
// A symlink at the name fails (ELOOP) instead of being written through; a
// named pipe fails (ENXIO) instead of waiting.
Status write_file_at(int dir, const char* name, std::string_view text);

// unlinkat: a symlink at the name goes, not what it points to.
Status remove_file_at(int dir, const char* name);

// A symlink at the name is removed alone. Otherwise the directory and all
// below it are removed depth-first, every step relative to a descriptor
// opened without following links, so no link inside (or one swapped in
// meanwhile) leads the removal out of the tree. Stops at the first failure.
Status remove_dir_tree_at(int dir, const char* name);

// create_dir_at by path: for a tree root, which is created as typed.
Status create_dir(const std::string& path);
Status create_dir_with_permissions(const std::string& path, mode_t permissions);

}  // namespace dorvex
