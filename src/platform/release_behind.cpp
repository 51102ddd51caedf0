#include "release_behind.h"

#include <fcntl.h>
#include <sys/statfs.h>

namespace dorvex {

namespace {

// Each one is a descriptor: these few leave the caller its own.
constexpr DescriptorShare kHeldShare = {.at_most = 64,
                                        .fewest_limit = kFewestDescriptorsForHelpers};

// Only on the local file systems whose freeing waits for the disk, where
// a file held after its unlink is gone from its directory. A network file
// system keeps a file still referenced under another name instead (NFS's
// .nfsXXXX), which would keep its directory from being removed.
bool frees_where_held(int dir) {
  constexpr decltype(statfs::f_type) kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E,
                                     kF2fs = 0xF2F52010;
  struct statfs fs;
  if (retry_on_eintr([&] { return ::fstatfs(dir, &fs); }) != 0) return false;
  return fs.f_type == kExt4 || fs.f_type == kXfs || fs.f_type == kBtrfs || fs.f_type == kF2fs;
}

}  // namespace

ReleaseBehind::ReleaseBehind(unsigned threads, DescriptorBudget& budget)
    : held_(threads > 0 ? budget.reserve(kHeldShare) : DescriptorReservation()),
      drops_(held_.granted() ? threads : 0, held_.units()) {}

bool ReleaseBehind::holds_in(int dir) const {
  return drops_.may_use_threads() && frees_where_held(dir);
}

Fd ReleaseBehind::hold(int dir, const char* name) {
  // O_PATH holds the inode without reading or opening the file for I/O:
  // a named pipe does not block and a link is not followed.
  Result<Fd> held = open_at(dir, name, O_PATH | O_NOFOLLOW);
  return held.ok() ? std::move(held).value() : Fd();
}

void ReleaseBehind::release(Fd held) {
  if (!held.valid()) return;
  int fd = held.release();
  drops_.run([fd] { Fd dropped(fd); });  // here, where no thread can be had
}

void ReleaseBehind::wait() {
  drops_.wait();
}

}  // namespace dorvex
