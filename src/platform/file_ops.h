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

#include <functional>
#include <string>
#include <string_view>

#include "posix_fs.h"
#include "release_behind.h"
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
// Every open of a source carries O_NOCTTY and O_NONBLOCK, and the kind is
// taken again from the open descriptor. Without /proc the name is opened
// again and must still lead to the same file.
Result<CopySource> open_copy_source(const LookedAt& looked, int dir, const char* name,
                                    bool follow_link);

// look_at and open_copy_source, not following a link: only a regular file
// at the name is opened; anything else (a link, a named pipe, a device, a
// directory, ...) is refused before it is opened.
Result<CopySource> open_copy_source_at(int dir, const char* name);

// The text of the symbolic link `name` in `dir` (or of the link an O_PATH
// descriptor `dir` refers to, when `name` is empty).
Result<std::string> read_link_at(int dir, const char* name);

// Whether `fd` lies on a file system the kernel makes up from its own state
// (procfs, sysfs, debugfs, ...): its files are views of the running system,
// which change by themselves and may show what a file mode would not.
bool on_pseudo_file_system(int fd);

// Whether the file system that holds `fd` has no symbolic links at all (FAT,
// exFAT), where creating one is refused with EPERM.
bool on_file_system_without_links(int fd);

// The temporary file of a copy to `name` is named after it: ".dorvex-"
// `name` ".tmp" (a hash of `name` where that would not fit in NAME_MAX),
// then a few numbered alternatives. A copy cut short by a kill leaves it
// under a name the next copy to `name` tries first and takes over.
std::string temporary_name_for(const char* name, int alternative);

// Whether the regular file (or link) found at a temporary name of a copy is
// a leftover of a copy cut short (it may go) or an entry in its own right
// (it stays, and the copy moves on to the next alternative). Asked only when
// something already stands at the name.
using LeftoverTest = std::function<bool(const char* temporary_name)>;

// Nothing standing at a temporary name is a leftover.
bool no_leftovers(const char* temporary_name);

// How a copy is made: `sync_first`, the bytes reach the disk (fsync) before
// the name shows them; `fresh_dir`, `dir` was made after every copy into it
// that could have been cut short, so nothing can stand at a temporary name
// there and no leftover is looked for once the copy is in place (a lookup
// that contends for the directory with the other copies into it).
// `sync_failed`, when given, is set where the copy failed in that sync:
// the disk, not this file, may be failing. `replaced`, when given, is set
// once the copy is in place: whether an entry stood at the name before it.
struct CopyOptions {
  bool sync_first = false;
  bool fresh_dir = false;
  bool* sync_failed = nullptr;
  bool* replaced = nullptr;
};

// Copies every byte of `source` to `name` in `dir` with its permission bits
// (the holes of a sparse source stay holes where the file system has them),
// less setuid where the copy's owner is not the source's and setgid where
// the copy's group is not the source's (ownership is not carried, so root
// would otherwise make a user's file setuid-root); on a target that refuses
// setuid, setgid and sticky (EPERM), with the permission bits alone. The
// bytes go to a temporary file in `dir` that replaces the name only once
// complete, so a failed copy leaves an older file as it was, and a link at
// the name is replaced, never written through. A close that fails after
// the writes fails the copy too; an unnamed temporary file is closed only
// once linked at the name, so its copy may then stand there. While a named
// temporary file exists, a stop signal removes it (stop_signals.h).
Status copy_to_at(const CopySource& source, int dir, const char* name,
                  const LeftoverTest& is_leftover = no_leftovers, CopyOptions options = {});

// What a copy made where no LeftoverTest can be asked (another thread than
// the one that knows the trees) left to the caller.
struct UnaskedCopy {
  // A regular file or a link stood at a temporary name: the copy stopped
  // before it changed anything (its error says EEXIST); copy again with a
  // test.
  bool stopped = false;
  // The copy is in place, but a regular file or a link stands at a
  // temporary name of it: remove_leftover_of must judge it.
  bool leftover_unjudged = false;
};

// copy_to_at for such a thread: it stops, or leaves the judgement to the
// caller, exactly where copy_to_at would ask its test.
Status copy_to_at_unasked(const CopySource& source, int dir, const char* name, UnaskedCopy& unasked,
                          CopyOptions options = {});

// Removes what a copy to `name` cut short left at its temporary name, if
// anything; best effort.
void remove_leftover_of(int dir, const char* name, const LeftoverTest& is_leftover);

// Makes `name` in `dir` a symbolic link holding `text`. Something standing
// at the name, a file or a link, is replaced in one rename from a temporary
// name (as a copy's), never followed; a directory there fails (EISDIR).
Status link_to_at(const std::string& text, int dir, const char* name,
                  const LeftoverTest& is_leftover = no_leftovers);

// link_to_at where no LeftoverTest can be asked, as copy_to_at_unasked.
Status link_to_at_unasked(const std::string& text, int dir, const char* name, UnaskedCopy& unasked);

// Creates the file (0666 before the umask), or writes over the one there,
// so that it holds exactly `text`; a close that fails after the writes
// fails the write. Whatever else stands at the name, a symlink, a named
// pipe, a socket or a device node, is removed and a new file made in its
// place: it is never written through, and a named pipe never makes the
// write wait.
Status write_file_at(int dir, const char* name, std::string_view text);

// For a process about to end by itself (no memory left): waits until every
// write_file_at under way on other threads is done, so that none is left
// half written; one that starts from then on waits for the end instead.
void finish_file_writes();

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

// A descriptor of the directory at `path` that can be synced (an O_PATH one
// cannot), following links as the kernel does.
Result<Fd> open_dir_to_sync(const std::string& path);

// The same for the directory `dir` (an O_PATH descriptor will do).
Result<Fd> reopen_dir_to_sync(int dir);

// syncfs(2): every write to the file system that holds `fd` is on its disk.
// Reports a write-back failure of that file system since `fd` was opened.
Status sync_file_system(int fd);

// fsync(2) of one file or directory.
Status sync_file(int fd);

// Whether `fd` lies on a FUSE mount, whose servers may not pass a syncfs on
// to the disk (exFAT, NTFS, sshfs), so each file is synced instead.
bool on_fuse(int fd);

// create_dir_at by path: for a tree root, which is created as typed.
Status create_dir(const std::string& path);
Status create_dir_with_permissions(const std::string& path, mode_t permissions);

}  // namespace dorvex
