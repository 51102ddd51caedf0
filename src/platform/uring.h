// A thin io_uring queue for one thread: open + read + close of a file
// through a table of direct descriptors, each request tagged by the caller.
// Knows nothing of backups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "result.h"

namespace dorvex {

struct UringCompletion {
  uint64_t tag;
  int32_t result;  // as the system call would give it; -errno on failure
};

// Whether a request's result (-errno) tells of the queue rather than of the
// file: it was cancelled (its kernel worker could not be started, or a
// request linked before it failed), or the queue ran short. The call made
// directly gives the file's own outcome.
bool failed_for_the_queue(int32_t result);

class Uring {
 public:
  // A queue of `entries` submission slots with `direct_files` direct
  // descriptors (none registered when 0), or the error that refuses it: no kernel support (ENOSYS),
  // io_uring switched off or filtered (EPERM, EACCES), an operation missing
  // (EOPNOTSUPP), or no resources.
  static Result<Uring> create(unsigned entries, unsigned direct_files);

  Uring(Uring&&) noexcept;
  Uring& operator=(Uring&&) noexcept;
  ~Uring();

  // Room for this many more requests before the queue must be submitted.
  unsigned space() const;

  // openat(dir, name, flags) into direct descriptor `slot`, then read up to
  // `size` bytes into `buffer` from its start, then close the slot, as one
  // linked chain: a failed open cancels the rest (-ECANCELED), the close
  // runs whatever the read gave. The read never waits, as `read_now`'s.
  // Takes three submission slots; tags are
  // tag + 0, tag + 1 and tag + 2. `name` and `buffer` must stay valid until
  // all three are reaped.
  void open_read_close(int dir, const char* name, int flags, unsigned slot, char* buffer,
                       unsigned size, uint64_t tag);

  // The same chain in two steps, for reads that are to reach the disk
  // together: openat(dir, name, flags) into direct descriptor `slot` (one
  // submission slot), and once it is open, a read that never waits, as
  // `read_now`'s, from its start, linked to the close of the slot (two
  // submission slots; tags tag + 0 and tag + 1). Reads handed over in one
  // submission by the thread itself start their disk reads together, which
  // joins neighbouring blocks into one request.
  void open_direct(int dir, const char* name, int flags, unsigned slot, uint64_t tag);
  void read_close_direct(unsigned slot, char* buffer, unsigned size, uint64_t tag);

  // read(fd, buffer, size) at the file position, as read(2), but never
  // waiting: what would wait gives -EAGAIN (a pipe without data), and a
  // file whose data is not in memory yet has its read started and gives
  // -EAGAIN too, so a read(2) after it waits only for that. Takes one
  // submission slot; `buffer` must stay valid until it is reaped.
  void read_now(int fd, char* buffer, unsigned size, uint64_t tag);

  // Hands what is queued to the kernel and, when `wait`, waits until at
  // least one request has finished.
  Status submit(bool wait);

  // Hands what is queued to the kernel and reaps every request it took,
  // waiting for them, into `out` (room for all that is queued); returns how
  // many it took. Requests handed over together reach the disk together,
  // which joins reads of neighbouring blocks into one. When it took fewer
  // than were queued, the rest are still queued: drop the queue instead of
  // submitting again. On an error while waiting, requests may still be
  // running: their buffers must outlive the queue. `unfinished`, when
  // given, tells how many had not finished as the submission returned:
  // they waited, for the disk most likely.
  Result<size_t> submit_and_reap_all(UringCompletion* out, size_t* unfinished = nullptr);

  // Takes up to `max` finished requests.
  size_t reap(UringCompletion* out, size_t max);

 private:
  struct Ring;
  explicit Uring(std::unique_ptr<Ring> ring);

  std::unique_ptr<Ring> ring_;
};

}  // namespace dorvex
