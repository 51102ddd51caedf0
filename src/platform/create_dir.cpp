#include "create_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "posix_fs.h"

namespace dorvex {

Status create_dir_at(int dir, const char* name) {
  return status_of(retry_on_eintr([&] { return ::mkdirat(dir, name, 0777); }));
}

Status create_dir_with_permissions_at(int dir, const char* name, mode_t permissions) {
  permissions &= 0777;
  TRY(status_of(retry_on_eintr([&] { return ::mkdirat(dir, name, 0700); })));
  // O_NOFOLLOW: a link swapped in since the mkdir is refused, not followed.
  Result<Fd> made = open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (made.ok())
    return status_of(retry_on_eintr([&] { return ::fchmod(made.value().get(), permissions); }));
  // A umask that took the owner's read bit: set it by name, still not through a link.
  if (made.error().code() != EACCES) return made.error();
  return status_of(
      retry_on_eintr([&] { return ::fchmodat(dir, name, permissions, AT_SYMLINK_NOFOLLOW); }));
}

Status create_dir(const std::string& path) {
  return create_dir_at(AT_FDCWD, path.c_str());
}

Status create_dir_with_permissions(const std::string& path, mode_t permissions) {
  return create_dir_with_permissions_at(AT_FDCWD, path.c_str(), permissions);
}

}  // namespace dorvex
