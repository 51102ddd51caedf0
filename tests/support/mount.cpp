/*
 * Ties one mount to an object's lifetime, keeping the outcome and errno of the attempt for the
 * test to ask about.
 */
#include "support/mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace dorvex::test {

ScopedMount::ScopedMount(const std::string& source, const std::string& target, const char* type,
                         unsigned long flags, const std::string& data)
    : target_(target) {
  ok_ = ::mount(source.c_str(), target.c_str(), type, flags, data.c_str()) == 0;
  error_ = ok_ ? 0 : errno;
}

ScopedMount::~ScopedMount() {
  // A lazy unmount succeeds even while files are open below the target.
  if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
}

std::string ScopedMount::error() const {
  return std::strerror(error_);
}

bool ScopedMount::remount(unsigned long flags, const std::string& data) {
  // A remount finds the file system by its target; source and type are ignored.
  return ::mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | flags, data.c_str()) == 0;
}

}  // namespace dorvex::test
