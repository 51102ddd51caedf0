#include "copy_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace dorvex {

Result<LookedAt> look_at(int dir, const char* name, bool follow_link) {
  TRY_ASSIGN(Fd fd, open_at(dir, name, O_PATH | (follow_link ? 0 : O_NOFOLLOW)));
  TRY_ASSIGN(struct stat st, stat_at(fd.get(), "", AT_EMPTY_PATH));
  return LookedAt{std::move(fd), st};
}

namespace {

// O_NOCTTY: no terminal ever becomes the controlling one; O_NONBLOCK: no
// open waits, should anything but a regular file get this far.
constexpr int kSourceOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

IoError not_a_regular_file() {
  return IoError::message("the source is not a regular file");
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file an O_PATH descriptor refers to, opened for reading through its
// /proc entry: no lookup of the name again. Without /proc, by the name.
Result<Fd> reopen_for_reading(const LookedAt& looked, int dir, const char* name, bool follow_link) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", looked.fd.get());
  Result<Fd> reopened = open_at(AT_FDCWD, proc_path, kSourceOpenFlags);
  if (reopened.ok() || reopened.error().code() != ENOENT) return reopened;
  return open_at(dir, name, kSourceOpenFlags | (follow_link ? 0 : O_NOFOLLOW));
}

}  // namespace

Result<CopySource> open_copy_source(const LookedAt& looked, int dir, const char* name,
                                    bool follow_link) {
  if (!S_ISREG(looked.status.st_mode)) return not_a_regular_file();
  TRY_ASSIGN(Fd fd, reopen_for_reading(looked, dir, name, follow_link));
  TRY_ASSIGN(struct stat st, stat_at(fd.get(), "", AT_EMPTY_PATH));
  if (!S_ISREG(st.st_mode) || !same_file(st, looked.status)) return not_a_regular_file();
  return CopySource{std::move(fd), static_cast<mode_t>(st.st_mode & 07777),
                    st.st_uid,     st.st_gid,
                    st.st_size,    st.st_blocks};
}

Result<CopySource> open_copy_source_at(int dir, const char* name) {
  TRY_ASSIGN(LookedAt looked, look_at(dir, name, false));
  return open_copy_source(looked, dir, name, false);
}

Result<std::string> read_link_at(int dir, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t length = ::readlinkat(dir, name, text.data(), text.size());
    if (length < 0) return IoError::last();
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);  // cut short: a longer text
  }
}

}  // namespace dorvex
