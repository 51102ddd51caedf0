#include "syncs.h"

#include <fcntl.h>
#include <unistd.h>

namespace dorvex {

Result<Fd> reopen_dir_to_sync(int dir) {
  return open_at(dir, ".", O_RDONLY | O_DIRECTORY);
}

Status sync_file_system(int fd) {
  return status_of(retry_on_eintr([&] { return ::syncfs(fd); }));
}

Status sync_file(int fd) {
  return status_of(retry_on_eintr([&] { return ::fsync(fd); }));
}

}  // namespace dorvex
