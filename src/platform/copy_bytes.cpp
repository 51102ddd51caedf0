#include "copy_bytes.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "posix_fs.h"

namespace dorvex {

namespace {

// One kernel copy call moves at most this much; larger files loop.
constexpr size_t kCopyChunk = size_t{1} << 30;
constexpr size_t kReadWriteBuffer = 128 * 1024;

bool kernel_refuses(int code) {
  return code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// Each way below moves up to `left` bytes from the current offsets, counts
// them off `left` and stops early at the source's end. Kernel calls return
// false when this pair of files cannot be served, so the next way takes over
// from there.
constexpr uint64_t kToTheEnd = UINT64_MAX;

size_t next_chunk(uint64_t left, size_t chunk) {
  return static_cast<size_t>(std::min<uint64_t>(left, chunk));
}

Result<bool> copy_with_copy_file_range(int in, int out, uint64_t& left) {
  while (left > 0) {
    ssize_t copied = retry_on_eintr([&] {
      return ::copy_file_range(in, nullptr, out, nullptr, next_chunk(left, kCopyChunk), 0);
    });
    if (copied > 0) {
      left -= static_cast<uint64_t>(copied);
      continue;
    }
    if (copied == 0) return true;
    if (kernel_refuses(errno)) return false;
    return IoError::last();
  }
  return true;
}

Result<bool> copy_with_sendfile(int in, int out, uint64_t& left) {
  while (left > 0) {
    ssize_t copied =
        retry_on_eintr([&] { return ::sendfile(out, in, nullptr, next_chunk(left, kCopyChunk)); });
    if (copied > 0) {
      left -= static_cast<uint64_t>(copied);
      continue;
    }
    if (copied == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) return false;
    return IoError::last();
  }
  return true;
}

Status copy_with_read_write(int in, int out, uint64_t& left) {
  std::vector<char> buffer(kReadWriteBuffer);
  while (left > 0) {
    ssize_t got =
        retry_on_eintr([&] { return ::read(in, buffer.data(), next_chunk(left, buffer.size())); });
    if (got == 0) return {};
    if (got < 0) return IoError::last();
    TRY(write_all(out, {buffer.data(), static_cast<size_t>(got)}));
    left -= static_cast<uint64_t>(got);
  }
  return {};
}

Status copy_range(int in, int out, uint64_t left) {
  Result<bool> done = copy_with_copy_file_range(in, out, left);
  if (done.ok() && !done.value()) done = copy_with_sendfile(in, out, left);
  if (!done.ok()) return done.error();
  if (done.value()) return {};
  return copy_with_read_write(in, out, left);
}

Status seek(int fd, off_t offset, int whence, off_t* at = nullptr) {
  off_t reached = ::lseek(fd, offset, whence);
  if (reached < 0) return IoError::last();
  if (at) *at = reached;
  return {};
}

// Only the data extents move, each to its own offset: the holes between them
// stay holes in the copy, and a hole at the end is made by the length.
Status copy_extents(int in, int out) {
  for (off_t at = 0;;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data after `at`
      return IoError::last();
    }
    off_t hole;
    TRY(seek(in, data, SEEK_HOLE, &hole));
    TRY(seek(in, data, SEEK_SET));
    TRY(seek(out, data, SEEK_SET));
    TRY(copy_range(in, out, static_cast<uint64_t>(hole - data)));
    at = hole;
  }
  off_t end;
  TRY(seek(in, 0, SEEK_END, &end));
  return status_of(retry_on_eintr([&] { return ::ftruncate(out, end); }));
}

}  // namespace

// A file that takes as much space as its length has no holes and goes in one
// loop, without a probe; one shorter in space is probed for a hole once. Its
// length, when it has one, is all that is copied: no call is spent finding
// the end. A file of length 0 may lie where lengths mean nothing (procfs)
// and is read until a call moves no more.
Status copy_bytes(const CopySource& source, int out) {
  int in = source.fd.get();
  uint64_t length = source.size > 0 ? static_cast<uint64_t>(source.size) : kToTheEnd;
  bool short_in_space = source.blocks * 512 < source.size;
  if (!short_in_space) return copy_range(in, out, length);
  off_t first_hole = ::lseek(in, 0, SEEK_HOLE);
  if (first_hole >= 0 && first_hole < source.size) return copy_extents(in, out);
  // No hole after all (compressed or inline data): from the start, in one loop.
  TRY(seek(in, 0, SEEK_SET));
  return copy_range(in, out, length);
}

}  // namespace dorvex
