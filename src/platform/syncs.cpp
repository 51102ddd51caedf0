#include "syncs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace dorvex {

Result<Fd> reopen_dir_to_sync(int dir) {
  return open_at(dir, ".", O_RDONLY | O_DIRECTORY);
}

Status sync_file_system(int fd) {
  TRY(status_of(retry_on_eintr([&] { return ::syncfs(fd); })));
  // A file system that met a lost disk in a commit made elsewhere (another
  // process's sync, its own periodic commit) drops that commit, turns
  // read-only and may answer this syncfs with 0: btrfs does, and sets no
  // write-back error either.
  struct statvfs st;
  TRY(status_of(retry_on_eintr([&] { return ::fstatvfs(fd, &st); })));
  if (st.f_flag & ST_RDONLY) return IoError::from_errno(EROFS);
  return {};
}

Status sync_file(int fd) {
  return status_of(retry_on_eintr([&] { return ::fsync(fd); }));
}

}  // namespace dorvex
