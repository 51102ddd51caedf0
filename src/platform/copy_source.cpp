#include "copy_source.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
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

CopySource copy_source_of(Fd fd, const struct stat& st) {
  return CopySource{std::move(fd), static_cast<mode_t>(st.st_mode & 07777),
                    st.st_uid,     st.st_gid,
                    st.st_size,    st.st_blocks};
}

// Whether /proc/self/fd is procfs's own, whose entries reopen the very file
// a descriptor refers to, without a lookup that anything could redirect.
bool proc_reopens_the_file() {
  static const bool real = [] {
    struct statfs fs;
    return ::statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }();
  return real;
}

// By the name, where /proc is missing: it must still lead to the file seen,
// as its own status says.
Result<CopySource> open_by_name(const LookedAt& looked, int dir, const char* name,
                                bool follow_link) {
  TRY_ASSIGN(Fd fd, open_at(dir, name, kSourceOpenFlags | (follow_link ? 0 : O_NOFOLLOW)));
  TRY_ASSIGN(struct stat st, stat_at(fd.get(), "", AT_EMPTY_PATH));
  if (!S_ISREG(st.st_mode) || !same_file(st, looked.status)) return not_a_regular_file();
  return copy_source_of(std::move(fd), st);
}

}  // namespace

// Through its /proc entry the file an O_PATH descriptor refers to is opened
// for reading with no lookup of the name again: it is the file looked at,
// whose status is known.
Result<CopySource> open_copy_source(const LookedAt& looked, int dir, const char* name,
                                    bool follow_link) {
  if (!S_ISREG(looked.status.st_mode)) return not_a_regular_file();
  if (!proc_reopens_the_file()) return open_by_name(looked, dir, name, follow_link);
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", looked.fd.get());
  Result<Fd> reopened = open_at(AT_FDCWD, proc_path, kSourceOpenFlags);
  if (!reopened.ok()) {
    if (reopened.error().code() != ENOENT) return reopened.error();
    return open_by_name(looked, dir, name, follow_link);
  }
  return copy_source_of(std::move(reopened).value(), looked.status);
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
