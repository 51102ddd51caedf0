// Writing a small file in place so that it holds exactly a text. Part of the
// POSIX layer.
#pragma once

#include <string_view>

#include "result.h"

namespace dorvex {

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

}  // namespace dorvex
