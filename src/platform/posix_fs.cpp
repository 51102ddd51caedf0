#include "posix_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dorvex {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);  // writers check theirs with close(); after a read it says nothing
  fd_ = -1;
}

Status Fd::close() {
  // Not retried on EINTR: Linux has released the descriptor by then.
  int rc = ::close(release());
  if (rc == 0) return {};
  return IoError::last();
}

Status status_of(int rc) {
  if (rc == 0) return {};
  return IoError::last();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written < 0) return IoError::last();
    if (written == 0) return IoError::from_errno(EIO);  // never for files; guards the loop
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Status unlink_at(int dir, const char* name, int flags) {
  return status_of(retry_on_eintr([&] { return ::unlinkat(dir, name, flags); }));
}

Result<Fd> open_at(int dir, const char* path, int flags, mode_t mode) {
  int fd = retry_on_eintr([&] { return ::openat(dir, path, flags | O_CLOEXEC, mode); });
  if (fd < 0) return IoError::last();
  return Fd(fd);
}

Result<Fd> duplicate_fd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return IoError::last();
  return Fd(copy);
}

Result<struct stat> stat_at(int dir, const char* path, int flags) {
  struct stat st;
  if (retry_on_eintr([&] { return ::fstatat(dir, path, &st, flags); }) != 0) return IoError::last();
  return st;
}

DirEntry DirListing::operator[](size_t i) const {
  uint32_t begin = slots_[i].offset;
  uint32_t end =
      i + 1 < slots_.size() ? slots_[i + 1].offset : static_cast<uint32_t>(names_.size());
  return DirEntry{names_.data() + begin, end - begin - 1, slots_[i].type};
}

namespace {

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// At least `more` beyond the size, and never less than twice the room
// before, so a long listing is not copied once per buffer.
template <class Container>
void grow_for(Container& container, size_t more) {
  size_t needed = container.size() + more;
  if (needed > container.capacity()) container.reserve(std::max(needed, 2 * container.capacity()));
}

}  // namespace

// Room for every entry of a buffer read, taken at once: growing the
// listing a name at a time would allocate again and again, on threads that
// share the allocator's locks.
void reserve_for(DirListing& listing, const char* buffer, size_t got) {
  size_t entries = 0;
  size_t bytes = 0;
  for (size_t pos = 0; pos < got;) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + pos);
    pos += entry->d_reclen;
    ++entries;
    bytes += std::strlen(entry->d_name) + 1;
  }
  grow_for(listing.names_, bytes);
  grow_for(listing.slots_, entries);
}

DirListing read_dir(int dir_fd) {
  DirListing listing;
  alignas(struct dirent64) char buffer[32 * 1024];
  for (;;) {
    ssize_t got = retry_on_eintr([&] { return ::getdents64(dir_fd, buffer, sizeof buffer); });
    if (got == 0) break;
    if (got < 0) {
      listing.read_error_ = IoError::last();
      break;
    }
    reserve_for(listing, buffer, static_cast<size_t>(got));
    for (ssize_t pos = 0; pos < got;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + pos);
      pos += entry->d_reclen;
      if (is_dot_or_dotdot(entry->d_name)) continue;
      listing.slots_.push_back({static_cast<uint32_t>(listing.names_.size()), entry->d_type});
      listing.names_.append(entry->d_name, std::strlen(entry->d_name) + 1);
    }
  }
  return listing;
}

Result<bool> is_directory(int dir_fd, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  TRY_ASSIGN(struct stat st, stat_at(dir_fd, entry.name, AT_SYMLINK_NOFOLLOW));
  return S_ISDIR(st.st_mode);
}

void raise_fd_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void grow_descriptor_table(int count) {
  if (count < 1) return;
  for (int open : {0, 1, 2}) {
    int high = ::fcntl(open, F_DUPFD_CLOEXEC, count - 1);
    if (high >= 0) {
      ::close(high);
      return;
    }
    if (errno != EBADF) return;
  }
}

}  // namespace dorvex
