/*
 * Queues file opens, reads and closes on an io_uring ring. The preparing calls only fill
 * submission entries, so a caller checks `space` first and then hands them over with `submit` or
 * `submit_and_reap_all`. `reap` copies out what has finished, and the tag alone tells which
 * request a result belongs to. Without DORVEX_HAVE_URING, `create` gives ENOSYS and the other
 * members are stubs.
 */
#include "uring.h"

#include <algorithm>
#include <cerrno>

#include "posix_fs.h"

#ifdef DORVEX_HAVE_URING
#include <liburing.h>
#include <sys/uio.h>
#endif

namespace dorvex {

// A result of zero or more matches no case: a read of 10 bytes negates to -10 and gives false. A
// `read_now` that would have waited gives -EAGAIN and so true.
bool failed_for_the_queue(int32_t result) {
  switch (-result) {
    case ECANCELED:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

#ifdef DORVEX_HAVE_URING

struct Uring::Ring {
  struct io_uring ring {};
  bool set_up = false;  // a zeroed ring would "exit" by closing descriptor 0
  ~Ring() {
    if (set_up) io_uring_queue_exit(&ring);
  }
};

namespace {

bool supports_every_operation(struct io_uring_probe* probe) {
  for (int op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE}) {
    if (!io_uring_opcode_supported(probe, op)) return false;
  }
  return true;
}

Status probe_operations(struct io_uring* ring) {
  struct io_uring_probe* probe = io_uring_get_probe_ring(ring);
  if (!probe) return IoError::from_errno(EOPNOTSUPP);
  bool supported = supports_every_operation(probe);
  io_uring_free_probe(probe);
  if (!supported) return IoError::from_errno(EOPNOTSUPP);
  return {};
}

struct io_uring_sqe* next_entry(struct io_uring* ring, uint64_t tag) {
  // Callers check space() first.
  struct io_uring_sqe* sqe = io_uring_get_sqe(ring);
  io_uring_sqe_set_data64(sqe, tag);
  return sqe;
}

}  // namespace

Result<Uring> Uring::create(unsigned entries, unsigned direct_files) {
  auto ring = std::make_unique<Ring>();
  int error = io_uring_queue_init(entries, &ring->ring, 0);
  if (error < 0) return IoError::from_errno(-error);
  // Set only once the ring exists; from here on the early returns below tear it down through the
  // destructor.
  ring->set_up = true;
  Uring queue(std::move(ring));
  TRY(probe_operations(&queue.ring_->ring));
  // Without the table only `read_now` is of use, as the other preparing calls name a slot in it.
  if (direct_files == 0) return queue;
  error = io_uring_register_files_sparse(&queue.ring_->ring, direct_files);
  if (error < 0) return IoError::from_errno(-error);
  return queue;
}

unsigned Uring::space() const {
  return io_uring_sq_space_left(&ring_->ring);
}

void Uring::open_read_close(int dir, const char* name, int flags, unsigned slot, char* buffer,
                            unsigned size, uint64_t tag) {
  struct io_uring_sqe* open = next_entry(&ring_->ring, tag);
  io_uring_prep_openat_direct(open, dir, name, flags, 0, slot);
  // A plain link breaks when the open fails, so neither read nor close touches a slot that was not
  // filled.
  open->flags |= IOSQE_IO_LINK;
  struct io_uring_sqe* read = next_entry(&ring_->ring, tag + 1);
  // Offset -1: from the file position, as read(2), so pipes work too.
  io_uring_prep_read(read, static_cast<int>(slot), buffer, size, static_cast<uint64_t>(-1));
  read->rw_flags = RWF_NOWAIT;  // a pipe with a writer would be waited on
  // A short read or -EAGAIN would break a plain link and leave the slot open; the hard link lets
  // the close run regardless. IOSQE_FIXED_FILE makes the kernel take the number as a slot, not as
  // a process descriptor.
  read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  io_uring_prep_close_direct(next_entry(&ring_->ring, tag + 2), slot);
}

void Uring::open_direct(int dir, const char* name, int flags, unsigned slot, uint64_t tag) {
  io_uring_prep_openat_direct(next_entry(&ring_->ring, tag), dir, name, flags, 0, slot);
}

void Uring::read_close_direct(unsigned slot, char* buffer, unsigned size, uint64_t tag) {
  struct io_uring_sqe* read = next_entry(&ring_->ring, tag);
  io_uring_prep_read(read, static_cast<int>(slot), buffer, size, static_cast<uint64_t>(-1));
  read->rw_flags = RWF_NOWAIT;
  read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  io_uring_prep_close_direct(next_entry(&ring_->ring, tag + 1), slot);
}

// Takes an ordinary descriptor, hence no IOSQE_FIXED_FILE, and leaves closing it to the caller.
void Uring::read_now(int fd, char* buffer, unsigned size, uint64_t tag) {
  struct io_uring_sqe* read = next_entry(&ring_->ring, tag);
  io_uring_prep_read(read, fd, buffer, size, static_cast<uint64_t>(-1));
  read->rw_flags = RWF_NOWAIT;
}

// If 5 are taken and 3 have finished, `unfinished` is 2, one wait covers those 2, and 5 is
// returned. Requests from an earlier `submit` must be reaped before this call, or their
// completions would be counted among these.
Result<size_t> Uring::submit_and_reap_all(UringCompletion* out, size_t* unfinished) {
  // Asking for completions runs, before it returns, the requests linked
  // behind those that finished at once.
  int taken = retry_on_negated_eintr([&] { return io_uring_submit_and_get_events(&ring_->ring); });
  if (taken < 0) return IoError::from_errno(-taken);
  size_t all = static_cast<size_t>(taken);
  size_t reaped = reap(out, all);
  if (unfinished) *unfinished = all - reaped;
  while (reaped < all) {
    // One wait for every request still running, not one per request.
    struct io_uring_cqe* cqe = nullptr;
    unsigned left = static_cast<unsigned>(all - reaped);
    int waited =
        retry_on_negated_eintr([&] { return io_uring_wait_cqe_nr(&ring_->ring, &cqe, left); });
    if (waited < 0) return IoError::from_errno(-waited);
    reaped += reap(out + reaped, all - reaped);
  }
  return reaped;
}

Status Uring::submit(bool wait) {
  int done = retry_on_negated_eintr([&] {
    return wait ? io_uring_submit_and_wait(&ring_->ring, 1) : io_uring_submit(&ring_->ring);
  });
  if (done < 0) return IoError::from_errno(-done);
  return {};
}

// Never waits: with `max` 100 it asks for 64, then 36, and stops early once nothing more has
// finished.
size_t Uring::reap(UringCompletion* out, size_t max) {
  struct io_uring_cqe* cqes[64];
  size_t taken = 0;
  while (taken < max) {
    unsigned want = static_cast<unsigned>(std::min<size_t>(max - taken, 64));
    unsigned got = io_uring_peek_batch_cqe(&ring_->ring, cqes, want);
    if (got == 0) break;
    for (unsigned i = 0; i < got; ++i) {
      out[taken++] = {io_uring_cqe_get_data64(cqes[i]), cqes[i]->res};
    }
    // The entries go back to the kernel only after the copy, since it may then overwrite them.
    io_uring_cq_advance(&ring_->ring, got);
  }
  return taken;
}

#else  // without liburing the queue is never available

struct Uring::Ring {};

Result<Uring> Uring::create(unsigned, unsigned) {
  return IoError::from_errno(ENOSYS);
}
unsigned Uring::space() const {
  return 0;
}
void Uring::open_read_close(int, const char*, int, unsigned, char*, unsigned, uint64_t) {}
void Uring::open_direct(int, const char*, int, unsigned, uint64_t) {}
void Uring::read_close_direct(unsigned, char*, unsigned, uint64_t) {}
void Uring::read_now(int, char*, unsigned, uint64_t) {}
Result<size_t> Uring::submit_and_reap_all(UringCompletion*, size_t*) {
  return IoError::from_errno(ENOSYS);
}
Status Uring::submit(bool) {
  return IoError::from_errno(ENOSYS);
}
size_t Uring::reap(UringCompletion*, size_t) {
  return 0;
}

#endif

Uring::Uring(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
// Defaulted here because Ring is incomplete in the header, where unique_ptr could not delete it. A
// move passes on the pointer only, so the ring stays at its address.
Uring::Uring(Uring&&) noexcept = default;
Uring& Uring::operator=(Uring&&) noexcept = default;
Uring::~Uring() = default;

}  // namespace dorvex
