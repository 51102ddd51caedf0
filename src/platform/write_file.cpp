#include "write_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "posix_fs.h"

namespace dorvex {

namespace {

// ELOOP: a link, refused by O_NOFOLLOW; ENXIO: a named pipe without a
// reader, or a socket.
bool not_a_file_to_write(int code) {
  return code == ELOOP || code == ENXIO;
}

Status write_new_file_at(int dir, const char* name, std::string_view text) {
  TRY(unlink_at(dir, name));
  TRY_ASSIGN(Fd fd, open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  TRY(write_all(fd.get(), text));
  return fd.close();
}

std::atomic<int> g_file_writes{0};
std::atomic<bool> g_writes_closed{false};

// One write_file_at under way.
class FileWrite {
 public:
  FileWrite() {
    g_file_writes.fetch_add(1);
    if (!g_writes_closed.load()) return;
    g_file_writes.fetch_sub(1);
    for (;;) ::pause();
  }
  ~FileWrite() { g_file_writes.fetch_sub(1); }
  FileWrite(const FileWrite&) = delete;
  FileWrite& operator=(const FileWrite&) = delete;
};

}  // namespace

void finish_file_writes() {
  g_writes_closed.store(true);
  while (g_file_writes.load() > 0) ::sched_yield();
}

// An existing file is cut to the text's length, when longer, and written
// over from its start, rather than opened with O_TRUNC: truncating to zero
// frees its block (a discard, on disks mounted with it) and has ext4 force
// the new block's allocation at close, several times the cost of writing
// over one page. Cut first, so that a run killed in between leaves the old
// text cut short, never the new one with the old one's last bytes after it
// (which could still read as the new record). A power cut leaves the old
// text, the new one, the old one cut short, or the new one with zeros
// after it (the cut zeroes the rest of the block): whatever is not the new
// text reads as another record or none, and the file is copied again.
//
// Most files written are new: made with O_EXCL, such a file is known to be
// a fresh regular one, and only a name already taken costs the look at what
// stands there.
Status write_file_at(int dir, const char* name, std::string_view text) {
  FileWrite under_way;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  Result<Fd> made = open_at(dir, name, kFlags | O_EXCL, 0666);
  if (made.ok()) {
    TRY(write_all(made.value().get(), text));
    return made.value().close();
  }
  if (made.error().code() != EEXIST) return made.error();
  Result<Fd> fd = open_at(dir, name, kFlags, 0666);
  if (!fd.ok()) {
    if (!not_a_file_to_write(fd.error().code())) return fd.error();
    return write_new_file_at(dir, name, text);
  }
  // A named pipe with a reader, or a device, opens: it must not be written.
  struct stat st;
  if (retry_on_eintr([&] { return ::fstat(fd.value().get(), &st); }) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) {
    fd.value().reset();
    return write_new_file_at(dir, name, text);
  }
  if (static_cast<uint64_t>(st.st_size) > text.size()) {
    off_t length = static_cast<off_t>(text.size());
    if (retry_on_eintr([&] { return ::ftruncate(fd.value().get(), length); }) != 0)
      return IoError::last();
  }
  TRY(write_all(fd.value().get(), text));
  return fd.value().close();
}

}  // namespace dorvex
