#include "open_beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "paths.h"

namespace dorvex {

namespace {

constexpr int kBeneathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

Result<Fd> open_with_openat2(int root_fd, const char* relative) {
  struct open_how how = {};
  how.flags = kBeneathFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
  long fd = retry_on_eintr_or(
      EAGAIN, [&] { return ::syscall(SYS_openat2, root_fd, relative, &how, sizeof how); });
  if (fd < 0) return IoError::last();
  return Fd(static_cast<int>(fd));
}

// The kernel takes a path shorter than PATH_MAX in one call; a longer one
// goes in steps of whole components, each beneath the directory reached by
// the step before.
constexpr size_t kLongestStep = PATH_MAX - 1;

// How much of `relative` the next step takes: whole components that fit. A
// single name that does not fit goes whole and fails as too long.
size_t step_length(std::string_view relative) {
  if (relative.size() <= kLongestStep) return relative.size();
  size_t cut = relative.rfind('/', kLongestStep);
  return cut == 0 || cut == std::string_view::npos ? relative.size() : cut;
}

Result<Fd> open_with_openat2_in_steps(int root_fd, std::string_view relative) {
  if (relative.empty()) return open_with_openat2(root_fd, ".");
  Fd dir;
  int base = root_fd;
  for (;;) {
    size_t length = step_length(relative);
    std::string step(relative.substr(0, length));
    TRY_ASSIGN(dir, open_with_openat2(base, step.c_str()));
    relative.remove_prefix(std::min(length + 1, relative.size()));
    if (relative.empty()) return dir;
    base = dir.get();
  }
}

// O_PATH|O_NOFOLLOW opens a link itself, which O_DIRECTORY then refuses with
// ENOTDIR; report a link the way openat2 does.
Result<Fd> open_component(int dir, const std::string& name) {
  if (name == "..") return IoError::from_errno(EXDEV);  // would leave the root
  Result<Fd> fd = open_at(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd.ok() || fd.error().code() != ENOTDIR) return fd;
  Result<struct stat> st = stat_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (st.ok() && S_ISLNK(st.value().st_mode)) return IoError::from_errno(ELOOP);
  return fd;
}

// For kernels without openat2 (before 5.6).
Result<Fd> open_by_components(int root_fd, std::string_view relative) {
  TRY_ASSIGN(Fd dir, open_at(root_fd, ".", kBeneathFlags));
  while (std::optional<std::string_view> name = next_component(relative)) {
    TRY_ASSIGN(dir, open_component(dir.get(), std::string(*name)));
  }
  return dir;
}

}  // namespace

Result<Fd> open_dir(const std::string& path) {
  return open_at(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY);
}

Result<Fd> open_beneath(int root_fd, std::string_view relative) {
  static bool kernel_has_openat2 = true;
  if (kernel_has_openat2) {
    Result<Fd> fd = open_with_openat2_in_steps(root_fd, relative);
    if (fd.ok() || fd.error().code() != ENOSYS) return fd;
    kernel_has_openat2 = false;
  }
  return open_by_components(root_fd, relative);
}

}  // namespace dorvex
