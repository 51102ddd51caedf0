// A directory named by a path once and held by its descriptor from then
// on, so that what the path names later (a link swapped in, a disk mounted
// over it) is never followed again, only checked against what is held.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "posix_fs.h"
#include "result.h"

namespace dorvex {

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

inline DirId id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// The directory a path names, opened by the path once. While nothing stands
// there yet, the directory it is to be made in (as written) is held
// instead, and the nearest directory that does exist on the way is known.
class HeldDir {
 public:
  static HeldDir hold(const std::string& path);

  const std::string& path() const { return path_; }
  bool exists() const { return dir_.valid(); }
  // O_PATH descriptor of the directory itself; -1 while it does not exist.
  int fd() const { return dir_.valid() ? dir_.get() : -1; }
  // A fresh readable descriptor of it, for a listing, a lock or a sync.
  Result<Fd> reopen() const;
  // Why the path names no directory that could be held (ENOENT while none
  // stands there).
  const IoError& error() const { return error_; }

  // The directory itself, or the nearest one that exists on the way down
  // to it, and the components below that one still missing, in order.
  std::optional<DirId> anchor() const { return anchor_; }
  int anchor_fd() const;
  const std::vector<std::string>& missing() const { return missing_; }

  // While it does not exist: holds it when it was made meanwhile (by another
  // run), found without following a link.
  void look_again();

  // Makes the directory in its parent, reached from the nearest directory
  // held without following a link, then holds what it made, opened without
  // following a link. When something already stands there, a directory
  // that is no link is held and EEXIST returned.
  Status make(std::optional<mode_t> permissions);

  // Whether the path still names the directory held (while none is, the
  // nearest that exists on the way); never once what `make` made was gone
  // from its name before it could be held.
  // The error of a look-up that cannot tell (the disk gone: EIO).
  Result<bool> still_named() const;

 private:
  Result<Fd> open_parent() const;
  Status hold_made(int parent);

  std::string path_;
  Fd dir_;
  IoError error_ = IoError::from_errno(ENOENT);
  Fd anchor_fd_;  // while the directory does not exist
  std::optional<DirId> anchor_;
  std::string anchor_path_;
  std::vector<std::string> missing_;
  bool lost_ = false;
};

}  // namespace dorvex
