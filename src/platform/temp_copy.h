// A copy or a link put in place whole: made under a temporary name (or
// unnamed) and moved over the name only once complete, so a failed or cut
// short copy never leaves a name half written. Part of the POSIX layer.
#pragma once

#include <functional>
#include <string>

#include "copy_source.h"
#include "result.h"

namespace dorvex {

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

}  // namespace dorvex
