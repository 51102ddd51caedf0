// The thin POSIX layer: owned descriptors, directory listings, status.
// Knows nothing of backups; every call is relative to a directory fd.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace dorvex {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes and forgets the descriptor; a close error is dropped, which suits
  // a read-only or unused descriptor.
  void reset();
  // Closes and reports the result. After writes a failed close is a failed
  // write: the kernel may only then report that the data did not get out.
  Status close();

 private:
  int fd_ = -1;
};

// Repeats a system call that failed with EINTR (a signal interrupted it
// before it did anything) or with `also`, which some calls give for a race
// the kernel asks the caller to retry.
template <class Call>
auto retry_on_eintr_or(int also, Call&& call) {
  for (;;) {
    auto rc = call();
    if (rc >= 0 || (errno != EINTR && errno != also)) return rc;
  }
}

template <class Call>
auto retry_on_eintr(Call&& call) {
  return retry_on_eintr_or(EINTR, call);
}

// The same for calls that return -errno instead of setting errno (liburing).
template <class Call>
auto retry_on_negated_eintr(Call&& call) {
  for (;;) {
    auto rc = call();
    if (rc != -EINTR) return rc;
  }
}

// A call's return of 0, or the error in errno.
Status status_of(int rc);

// write(2) until every byte is written.
Status write_all(int fd, std::string_view bytes);

// unlinkat(2) with EINTR retried: a link at the name goes, not what it
// points to; AT_REMOVEDIR in `flags` for an empty directory.
Status unlink_at(int dir, const char* name, int flags = 0);

// openat(2) with O_CLOEXEC added and EINTR retried. `dir` may be AT_FDCWD.
Result<Fd> open_at(int dir, const char* path, int flags, mode_t mode = 0);

// A descriptor of its own for what `fd` refers to (close-on-exec), for a
// holder that outlives the one who opened it.
Result<Fd> duplicate_fd(int fd);

// fstatat(2); pass AT_SYMLINK_NOFOLLOW to take an entry's own status.
Result<struct stat> stat_at(int dir, const char* path, int flags);

// The file type of a listing entry, as getdents64 reports it (DT_*).
struct DirEntry {
  const char* name;  // NUL-terminated, raw bytes of the file name
  size_t name_len;
  uint8_t type;  // DT_UNKNOWN when the file system does not say

  std::string_view name_view() const { return {name, name_len}; }
};

// The whole listing of one directory, in the file system's order, without
// "." and "..". A read that fails ends the listing: the entries read before
// it are kept and the failure is recorded.
class DirListing {
 public:
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  DirEntry operator[](size_t i) const;
  const std::optional<IoError>& read_error() const { return read_error_; }

 private:
  friend DirListing read_dir(int dir_fd);
  friend void reserve_for(DirListing& listing, const char* buffer, size_t got);

  // Where each name starts, and its type, side by side: one allocation
  // fewer for every directory listed.
  struct Slot {
    uint32_t offset;
    uint8_t type;
  };
  std::string names_;  // every name, each followed by a NUL
  std::vector<Slot> slots_;
  std::optional<IoError> read_error_;
};

// Reads the listing of an open directory from its current position to the end.
DirListing read_dir(int dir_fd);

// Whether an entry of the directory `dir_fd` is a directory itself (a link
// is not): from the listing's type, or from its own status where the file
// system does not say.
Result<bool> is_directory(int dir_fd, const DirEntry& entry);

// Raises the soft limit of open descriptors to the hard limit.
void raise_fd_limit();

// Grows the process's descriptor table to hold `count` descriptors now.
// The kernel grows it as descriptors are opened, and once threads share it
// each growth waits for a grace period of every CPU, with every thread
// that opens a file waiting behind it; grown while one thread runs, it is
// one allocation.
void grow_descriptor_table(int count);

}  // namespace dorvex
