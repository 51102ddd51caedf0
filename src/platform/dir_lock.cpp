/*
 * Locks a directory through flock on its own descriptor, and finds a path's parent by text alone,
 * without asking the file system.
 */
#include "dir_lock.h"

#include <sys/file.h>

namespace dorvex {

Result<Fd> open_dir_to_lock(const std::string& path) {
  // flock needs a real open: an O_PATH descriptor cannot hold a lock.
  return open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
}

Result<bool> try_lock_exclusive(const Fd& dir) {
  if (retry_on_eintr([&] { return ::flock(dir.get(), LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return IoError::last();
}

// Runs of slashes count as one: in "a//b/" the name ends at 3, its slash is at 2 and the parent
// ends at 0, giving "a".
std::string parent_as_written(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return "/";
  return path.substr(0, parent_end + 1);
}

}  // namespace dorvex
