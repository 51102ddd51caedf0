#include "release_behind.h"

#include <fcntl.h>

namespace dorvex {

namespace {

// Each one is a descriptor: these few leave the apply its own.
constexpr size_t kMostHeld = 64;

}  // namespace

ReleaseBehind::ReleaseBehind(unsigned threads) : threads_(threads) {}

Fd ReleaseBehind::hold(int dir, const char* name) {
  if (threads_ == 0) return Fd();
  // O_PATH holds the inode without reading or opening the file for I/O:
  // a named pipe does not block and a link is not followed.
  Result<Fd> held = open_at(dir, name, O_PATH | O_NOFOLLOW);
  return held.ok() ? std::move(held).value() : Fd();
}

void ReleaseBehind::release(Fd held) {
  if (!held.valid()) return;
  if (!pool_) pool_ = WorkerPool::start(threads_);
  if (!pool_) {
    threads_ = 0;
    return;  // dropped here, by `held`
  }
  pool_->wait_until_at_most(kMostHeld - 1);
  int fd = held.release();
  pool_->submit([fd] { Fd dropped(fd); });
}

void ReleaseBehind::wait() {
  if (pool_) pool_->wait_for_all();
}

}  // namespace dorvex
