/*
 * Opens a path once and, where it is missing, climbs to the nearest ancestor that opens, noting
 * the names still to be made. A HeldDir then has dir_ valid and missing_ empty, or anchor_fd_
 * valid and missing_ filled from the top down, or neither descriptor and the reason in error_.
 * make and look_again go from the second state to the first through hold_made; still_named
 * compares anchor_ with what the path names now.
 */
#include "held_dir.h"

#include <fcntl.h>

#include <algorithm>

#include "create_dir.h"
#include "dir_lock.h"

namespace dorvex {

namespace {

std::string as_opened(const std::string& path) {
  return path.empty() ? "." : path;
}

// The last component of `path` as written, trailing "/" dropped.
std::string last_component(const std::string& path) {
  // For "a/b//", end is 2 and slash is 1, which gives "b".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

Result<Fd> open_held(int dir, const std::string& path, int extra_flags) {
  return open_at(dir, path.c_str(), O_PATH | O_DIRECTORY | extra_flags);
}

}  // namespace

HeldDir HeldDir::hold(const std::string& path) {
  HeldDir held;
  held.path_ = path;
  std::string at = as_opened(path);
  for (;;) {
    Result<Fd> opened = open_held(AT_FDCWD, at, 0);
    if (opened.ok()) {
      Result<struct stat> st = stat_at(opened.value().get(), "", AT_EMPTY_PATH);
      if (st.ok()) held.anchor_ = id_of(st.value());
      held.anchor_path_ = at;
      // The climb collected the deepest name first: for "a/b/c" with only "a" there, c and b
      // become b and c.
      std::reverse(held.missing_.begin(), held.missing_.end());
      if (held.missing_.empty()) {
        held.dir_ = std::move(opened).value();
      } else {
        held.anchor_fd_ = std::move(opened).value();
      }
      return held;
    }
    // Only the first failure is kept, so error_ speaks of the path itself and not of an ancestor.
    if (held.missing_.empty()) held.error_ = opened.error();
    std::string parent = parent_as_written(at);
    if (opened.error().code() != ENOENT || parent == at) return held;
    held.missing_.push_back(last_component(at));
    at = parent;
  }
}

Result<Fd> HeldDir::reopen() const {
  if (!dir_.valid()) return error_;
  // An O_PATH descriptor cannot be read, but "." opened relative to it reaches the same directory
  // without resolving the path again.
  return open_at(dir_.get(), ".", O_RDONLY | O_DIRECTORY);
}

int HeldDir::anchor_fd() const {
  if (dir_.valid()) return dir_.get();
  return anchor_fd_.valid() ? anchor_fd_.get() : -1;
}

// The directories on the way that were missing when the path was held and
// have been made since (a target root the index is kept in), reached
// without following a link.
Result<Fd> HeldDir::open_parent() const {
  TRY_ASSIGN(Fd at, duplicate_fd(anchor_fd_.get()));
  // Stops before the last name, which is the one to be made; with a single name missing, the
  // anchor's duplicate is the parent.
  for (size_t i = 0; i + 1 < missing_.size(); ++i) {
    TRY_ASSIGN(at, open_held(at.get(), missing_[i], O_NOFOLLOW));
  }
  return at;
}

Status HeldDir::make(std::optional<mode_t> permissions) {
  if (dir_.valid()) return IoError::from_errno(EEXIST);
  if (missing_.empty() || !anchor_fd_.valid()) return error_;
  Result<Fd> parent = open_parent();
  if (!parent.ok()) return parent.error().code() == ENOENT ? error_ : parent.error();
  const char* name = missing_.back().c_str();
  int in = parent.value().get();
  Status made = permissions ? create_dir_with_permissions_at(in, name, *permissions)
                            : create_dir_at(in, name);
  // EEXIST goes on, so that a directory already there is held; the caller still gets EEXIST, even
  // if holding it fails.
  if (!made.ok() && made.error().code() != EEXIST) return made;
  Status held = hold_made(in);
  // What was made no longer stands at its name: the path names another.
  lost_ = made.ok() && !held.ok();
  return made.ok() ? held : made;
}

void HeldDir::look_again() {
  if (!dir_.valid() && missing_.size() == 1 && anchor_fd_.valid())
    (void)hold_made(anchor_fd_.get());
}

Status HeldDir::hold_made(int parent) {
  // Both calls that can fail come before any member changes, so a failure leaves the earlier state
  // whole. `parent` may be anchor_fd_ itself, which is therefore closed only afterwards.
  TRY_ASSIGN(Fd opened, open_held(parent, missing_.back(), O_NOFOLLOW));
  TRY_ASSIGN(struct stat st, stat_at(opened.get(), "", AT_EMPTY_PATH));
  dir_ = std::move(opened);
  anchor_ = id_of(st);
  anchor_path_ = as_opened(path_);
  anchor_fd_.reset();
  missing_.clear();
  return {};
}

Result<bool> HeldDir::still_named() const {
  if (lost_) return false;
  if (!anchor_) return true;  // nothing was held to compare with
  // Links are followed here, so a path that now reaches the same directory through one still
  // counts as naming it.
  Result<struct stat> st = stat_at(AT_FDCWD, anchor_path_.c_str(), 0);
  if (st.ok()) return S_ISDIR(st.value().st_mode) && id_of(st.value()) == *anchor_;
  int code = st.error().code();
  if (code == ENOENT || code == ENOTDIR || code == ELOOP) return false;
  return st.error();
}

}  // namespace dorvex
