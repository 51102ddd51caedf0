#include "file_ops.h"

#include <dirent.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "dir_stack.h"
#include "paths.h"
#include "posix_fs.h"
#include "stop_signals.h"

namespace dorvex {

namespace {

// One kernel copy call moves at most this much; larger files loop.
constexpr size_t kCopyChunk = size_t{1} << 30;
constexpr size_t kReadWriteBuffer = 128 * 1024;

Status status_of(int rc) {
  if (rc == 0) return {};
  return IoError::last();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written < 0) return IoError::last();
    if (written == 0) return IoError::from_errno(EIO);  // never for files; guards the loop
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// --- copying bytes ----------------------------------------------------------

bool kernel_refuses(int code) {
  return code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// Each way below moves up to `left` bytes from the current offsets, counts
// them off `left` and stops early at the source's end. Kernel calls return
// false when this pair of files cannot be served, so the next way takes over
// from there.
constexpr uint64_t kToTheEnd = UINT64_MAX;

size_t next_chunk(uint64_t left, size_t chunk) {
  return static_cast<size_t>(std::min<uint64_t>(left, chunk));
}

Result<bool> copy_with_copy_file_range(int in, int out, uint64_t& left) {
  while (left > 0) {
    ssize_t copied = retry_on_eintr([&] {
      return ::copy_file_range(in, nullptr, out, nullptr, next_chunk(left, kCopyChunk), 0);
    });
    if (copied > 0) {
      left -= static_cast<uint64_t>(copied);
      continue;
    }
    if (copied == 0) return true;
    if (kernel_refuses(errno)) return false;
    return IoError::last();
  }
  return true;
}

Result<bool> copy_with_sendfile(int in, int out, uint64_t& left) {
  while (left > 0) {
    ssize_t copied =
        retry_on_eintr([&] { return ::sendfile(out, in, nullptr, next_chunk(left, kCopyChunk)); });
    if (copied > 0) {
      left -= static_cast<uint64_t>(copied);
      continue;
    }
    if (copied == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) return false;
    return IoError::last();
  }
  return true;
}

Status copy_with_read_write(int in, int out, uint64_t& left) {
  std::vector<char> buffer(kReadWriteBuffer);
  while (left > 0) {
    ssize_t got =
        retry_on_eintr([&] { return ::read(in, buffer.data(), next_chunk(left, buffer.size())); });
    if (got == 0) return {};
    if (got < 0) return IoError::last();
    TRY(write_all(out, {buffer.data(), static_cast<size_t>(got)}));
    left -= static_cast<uint64_t>(got);
  }
  return {};
}

Status copy_range(int in, int out, uint64_t left) {
  Result<bool> done = copy_with_copy_file_range(in, out, left);
  if (done.ok() && !done.value()) done = copy_with_sendfile(in, out, left);
  if (!done.ok()) return done.error();
  if (done.value()) return {};
  return copy_with_read_write(in, out, left);
}

Status seek(int fd, off_t offset, int whence, off_t* at = nullptr) {
  off_t reached = ::lseek(fd, offset, whence);
  if (reached < 0) return IoError::last();
  if (at) *at = reached;
  return {};
}

// Only the data extents move, each to its own offset: the holes between them
// stay holes in the copy, and a hole at the end is made by the length.
Status copy_extents(int in, int out) {
  for (off_t at = 0;;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data after `at`
      return IoError::last();
    }
    off_t hole;
    TRY(seek(in, data, SEEK_HOLE, &hole));
    TRY(seek(in, data, SEEK_SET));
    TRY(seek(out, data, SEEK_SET));
    TRY(copy_range(in, out, static_cast<uint64_t>(hole - data)));
    at = hole;
  }
  off_t end;
  TRY(seek(in, 0, SEEK_END, &end));
  return status_of(retry_on_eintr([&] { return ::ftruncate(out, end); }));
}

// A file that takes as much space as its length has no holes and goes in one
// loop, without a probe; one shorter in space is probed for a hole once.
Status copy_bytes(const CopySource& source, int out) {
  int in = source.fd.get();
  bool short_in_space = source.blocks * 512 < source.size;
  if (!short_in_space) return copy_range(in, out, kToTheEnd);
  off_t first_hole = ::lseek(in, 0, SEEK_HOLE);
  if (first_hole >= 0 && first_hole < source.size) return copy_extents(in, out);
  // No hole after all (compressed or inline data): from the start, in one loop.
  TRY(seek(in, 0, SEEK_SET));
  return copy_range(in, out, kToTheEnd);
}

// --- resolving below a root -----------------------------------------------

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

// --- the copy ---------------------------------------------------------------

// The source's bits, less setuid or setgid where the copy is not owned as
// the source is. Only a file with such a bit costs the fstat.
Result<mode_t> permissions_for(const CopySource& source, int out) {
  mode_t bits = source.permissions;
  if ((bits & (S_ISUID | S_ISGID)) == 0) return bits;
  struct stat st;
  if (retry_on_eintr([&] { return ::fstat(out, &st); }) != 0) return IoError::last();
  if (st.st_uid != source.owner) bits &= ~mode_t{S_ISUID};
  if (st.st_gid != source.group) bits &= ~mode_t{S_ISGID};
  return bits;
}

Status change_mode(int out, mode_t bits) {
  return status_of(retry_on_eintr([&] { return ::fchmod(out, bits); }));
}

// A target that cannot hold setuid, setgid or sticky (exFAT, NTFS through
// their drivers) refuses them with EPERM: the copy keeps the rest.
Status set_permissions(int out, mode_t bits) {
  Status set = change_mode(out, bits);
  constexpr mode_t kSetidAndStickyBits = S_ISUID | S_ISGID | S_ISVTX;
  if (set.ok() || set.error().code() != EPERM || (bits & kSetidAndStickyBits) == 0) return set;
  return change_mode(out, bits & ~kSetidAndStickyBits);
}

// Every byte, then the permission bits, then (when asked) the sync.
Status fill(const CopySource& source, int out, const CopyOptions& options) {
  TRY(copy_bytes(source, out));
  TRY_ASSIGN(mode_t bits, permissions_for(source, out));
  TRY(set_permissions(out, bits));
  if (!options.sync_first) return {};
  Status synced = sync_file(out);
  if (!synced.ok() && options.sync_failed) *options.sync_failed = true;
  return synced;
}

constexpr int kTemporaryAlternatives = 4;  // at most 10
constexpr std::string_view kTemporaryPrefix = ".dorvex-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// FNV-1a: the same on every build and run, so a rerun finds the name again.
uint64_t stable_hash(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return hash;
}

// What a copy or a link made at a temporary name leaves there when cut short.
bool made_at_temporary_name(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// Who tells whether a regular file at a temporary name is a leftover: the
// caller's test, or, where none can be asked on this thread, nobody: the
// copy then stops where it would have to ask and says so.
struct Judge {
  const LeftoverTest* test;
  UnaskedCopy* unasked;
};

// Makes the temporary file `temp` with `create` (0, or -1 with errno),
// marked for the stop signals from before it exists.
template <class Create>
bool create_marked(int dir, const std::string& temp, TemporaryFileMark& mark, Create&& create) {
  mark.reserve(dir, temp.c_str());
  int rc = create(temp.c_str());
  int error = errno;
  if (rc == 0) {
    mark.made();
  } else {
    mark.abandon();
  }
  errno = error;
  return rc == 0;
}

// The first temporary name of `dest` that `create` can make: a free one,
// or one held by a leftover, which goes first. Where nobody can judge a
// file standing at a name, nothing is made and the copy stops.
template <class Create>
Result<std::string> claim_temporary_name(int dir, const char* dest, const Judge& judge,
                                         TemporaryFileMark& mark, Create&& create) {
  for (int alternative = 0; alternative < kTemporaryAlternatives; ++alternative) {
    std::string temp = temporary_name_for(dest, alternative);
    if (create_marked(dir, temp, mark, create)) return temp;
    if (errno != EEXIST) return IoError::last();
    Result<struct stat> st = stat_at(dir, temp.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!st.ok() || !made_at_temporary_name(st.value())) continue;
    if (!judge.test) {
      judge.unasked->stopped = true;
      return IoError::from_errno(EEXIST);
    }
    if (!(*judge.test)(temp.c_str())) continue;
    retry_on_eintr([&] { return ::unlinkat(dir, temp.c_str(), 0); });
    if (create_marked(dir, temp, mark, create)) return temp;
    if (errno != EEXIST) return IoError::last();
  }
  return IoError::from_errno(EEXIST);
}

// A copy takes the first alternative that is free or a leftover.
void remove_judged_leftover(int dir, const char* name, const Judge& judge) {
  for (int alternative = 0; alternative < kTemporaryAlternatives; ++alternative) {
    std::string temp = temporary_name_for(name, alternative);
    Result<struct stat> st = stat_at(dir, temp.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!st.ok()) return;
    if (!made_at_temporary_name(st.value())) continue;
    if (!judge.test) {
      judge.unasked->leftover_unjudged = true;
      return;
    }
    if ((*judge.test)(temp.c_str())) {
      retry_on_eintr([&] { return ::unlinkat(dir, temp.c_str(), 0); });
      return;
    }
  }
}

// Puts a complete temporary file in place; on failure it is removed.
Status rename_over(int dir, const std::string& temp, const char* dest) {
  if (retry_on_eintr([&] { return ::renameat(dir, temp.c_str(), dir, dest); }) == 0) return {};
  IoError error = IoError::last();
  retry_on_eintr([&] { return ::unlinkat(dir, temp.c_str(), 0); });
  return error;
}

// Linking an unnamed file goes through its /proc entry: linkat with
// AT_EMPTY_PATH needs a capability an ordinary user may lack.
bool can_link_unnamed() {
  static const bool available = ::access("/proc/self/fd", F_OK) == 0;
  return available;
}

bool unnamed_files_refused(int code) {
  // EISDIR: a kernel without O_TMPFILE sees a plain directory open.
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL;
}

int link_unnamed(int fd, int dir, const char* name) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return retry_on_eintr(
      [&] { return ::linkat(AT_FDCWD, proc_path, dir, name, AT_SYMLINK_FOLLOW); });
}

// A free destination gets the file directly; an existing one is replaced by
// a rename, which never leaves the name missing or half written.
Status place_unnamed(int fd, int dir, const char* dest, const Judge& judge, bool fresh_dir,
                     bool& replaced) {
  replaced = false;
  if (link_unnamed(fd, dir, dest) == 0) {
    // A named copy to `dest` cut short (where unnamed files could not be
    // linked then) left its temporary file, which no later copy would take.
    if (!fresh_dir) remove_judged_leftover(dir, dest, judge);
    return {};
  }
  if (errno != EEXIST) return IoError::last();
  replaced = true;
  TemporaryFileMark mark;
  TRY_ASSIGN(std::string temp, claim_temporary_name(dir, dest, judge, mark, [&](const char* name) {
               return link_unnamed(fd, dir, name);
             }));
  return rename_over(dir, temp, dest);
}

Status copy_through_named_temp(const CopySource& source, int dir, const char* dest,
                               const Judge& judge, const CopyOptions& options, bool& replaced) {
  Fd out;
  TemporaryFileMark mark;
  TRY_ASSIGN(std::string temp, claim_temporary_name(dir, dest, judge, mark, [&](const char* name) {
               // O_EXCL: never opens through a link standing at the name.
               Result<Fd> opened = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
               if (!opened.ok()) {
                 errno = opened.error().code();
                 return -1;
               }
               out = std::move(opened).value();
               return 0;
             }));
  Status filled = fill(source, out.get(), options);
  if (filled.ok()) filled = out.close();
  if (filled.ok()) {
    replaced = stat_at(dir, dest, AT_SYMLINK_NOFOLLOW).ok();
    return rename_over(dir, temp, dest);
  }
  retry_on_eintr([&] { return ::unlinkat(dir, temp.c_str(), 0); });
  return filled.error();
}

Status copy_judged(const CopySource& source, int dir, const char* name, const Judge& judge,
                   CopyOptions options, bool& replaced) {
  replaced = false;
  if (!can_link_unnamed())
    return copy_through_named_temp(source, dir, name, judge, options, replaced);
  // An unnamed file vanishes by itself when the copy fails or the process dies.
  Result<Fd> out = open_at(dir, ".", O_TMPFILE | O_WRONLY, 0600);
  if (!out.ok()) {
    if (!unnamed_files_refused(out.error().code())) return out.error();
    return copy_through_named_temp(source, dir, name, judge, options, replaced);
  }
  TRY(fill(source, out.value().get(), options));
  // Linked through its descriptor, so closed only once in place; a failed
  // close still fails the copy.
  TRY(place_unnamed(out.value().get(), dir, name, judge, options.fresh_dir, replaced));
  return out.value().close();
}

// A link is made in one call where nothing stands at the name; over a file
// or a link, at a temporary name first and renamed over it.
Status link_judged(const std::string& text, int dir, const char* dest, const Judge& judge) {
  auto make_link = [&](const char* name) {
    return retry_on_eintr([&] { return ::symlinkat(text.c_str(), dir, name); });
  };
  if (make_link(dest) == 0) {
    remove_judged_leftover(dir, dest, judge);
    return {};
  }
  if (errno != EEXIST) return IoError::last();
  TemporaryFileMark mark;
  TRY_ASSIGN(std::string temp, claim_temporary_name(dir, dest, judge, mark, make_link));
  return rename_over(dir, temp, dest);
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

Result<LookedAt> look_at(int dir, const char* name, bool follow_link) {
  TRY_ASSIGN(Fd fd, open_at(dir, name, O_PATH | (follow_link ? 0 : O_NOFOLLOW)));
  TRY_ASSIGN(struct stat st, stat_at(fd.get(), "", AT_EMPTY_PATH));
  return LookedAt{std::move(fd), st};
}

namespace {

// O_NOCTTY: no terminal ever becomes the controlling one; O_NONBLOCK: no
// open waits, should anything but a regular file get this far.
constexpr int kSourceOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

IoError not_a_regular_file() {
  return IoError::message("the source is not a regular file");
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file an O_PATH descriptor refers to, opened for reading through its
// /proc entry: no lookup of the name again. Without /proc, by the name.
Result<Fd> reopen_for_reading(const LookedAt& looked, int dir, const char* name, bool follow_link) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", looked.fd.get());
  Result<Fd> reopened = open_at(AT_FDCWD, proc_path, kSourceOpenFlags);
  if (reopened.ok() || reopened.error().code() != ENOENT) return reopened;
  return open_at(dir, name, kSourceOpenFlags | (follow_link ? 0 : O_NOFOLLOW));
}

}  // namespace

Result<CopySource> open_copy_source(const LookedAt& looked, int dir, const char* name,
                                    bool follow_link) {
  if (!S_ISREG(looked.status.st_mode)) return not_a_regular_file();
  TRY_ASSIGN(Fd fd, reopen_for_reading(looked, dir, name, follow_link));
  TRY_ASSIGN(struct stat st, stat_at(fd.get(), "", AT_EMPTY_PATH));
  if (!S_ISREG(st.st_mode) || !same_file(st, looked.status)) return not_a_regular_file();
  return CopySource{std::move(fd), static_cast<mode_t>(st.st_mode & 07777),
                    st.st_uid,     st.st_gid,
                    st.st_size,    st.st_blocks};
}

Result<CopySource> open_copy_source_at(int dir, const char* name) {
  TRY_ASSIGN(LookedAt looked, look_at(dir, name, false));
  return open_copy_source(looked, dir, name, false);
}

Result<std::string> read_link_at(int dir, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t length = ::readlinkat(dir, name, text.data(), text.size());
    if (length < 0) return IoError::last();
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);  // cut short: a longer text
  }
}

namespace {

Result<decltype(statfs::f_type)> file_system_type(int fd) {
  struct statfs fs;
  if (retry_on_eintr([&] { return ::fstatfs(fd, &fs); }) != 0) return IoError::last();
  return fs.f_type;
}

}  // namespace

bool on_pseudo_file_system(int fd) {
  constexpr decltype(statfs::f_type) kConfigfsMagic = 0x62656570, kFusectlMagic = 0x65735543;
  static constexpr decltype(statfs::f_type) kPseudo[] = {
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC,      SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC, TRACEFS_MAGIC,
      BPF_FS_MAGIC,       PSTOREFS_MAGIC,      EFIVARFS_MAGIC,     SELINUX_MAGIC,
      SMACK_MAGIC,        kConfigfsMagic,      BINFMTFS_MAGIC,     kFusectlMagic};
  Result<decltype(statfs::f_type)> type = file_system_type(fd);
  // One whose kind cannot be told counts as one: it is never copied.
  if (!type.ok()) return true;
  return std::find(std::begin(kPseudo), std::end(kPseudo), type.value()) != std::end(kPseudo);
}

bool on_file_system_without_links(int fd) {
  Result<decltype(statfs::f_type)> type = file_system_type(fd);
  return type.ok() && (type.value() == MSDOS_SUPER_MAGIC || type.value() == EXFAT_SUPER_MAGIC);
}

std::string temporary_name_for(const char* name, int alternative) {
  // ".1" to ".9": the alternatives are few.
  char tag_text[3] = {'.', static_cast<char>('0' + alternative), '\0'};
  std::string_view tag = alternative == 0 ? std::string_view() : std::string_view(tag_text, 2);
  std::string_view base(name);
  char hashed[17];
  if (kTemporaryPrefix.size() + base.size() + tag.size() + kTemporarySuffix.size() > NAME_MAX) {
    std::snprintf(hashed, sizeof hashed, "%016" PRIx64, stable_hash(base));
    base = hashed;
  }
  std::string temp(kTemporaryPrefix);
  temp += base;
  temp += tag;
  temp += kTemporarySuffix;
  return temp;
}

bool no_leftovers(const char*) {
  return false;
}

Status copy_to_at(const CopySource& source, int dir, const char* name,
                  const LeftoverTest& is_leftover, CopyOptions options) {
  bool replaced = false;
  Status copied = copy_judged(source, dir, name, {&is_leftover, nullptr}, options, replaced);
  if (copied.ok() && options.replaced) *options.replaced = replaced;
  return copied;
}

Status copy_to_at_unasked(const CopySource& source, int dir, const char* name, UnaskedCopy& unasked,
                          CopyOptions options) {
  bool replaced = false;
  Status copied = copy_judged(source, dir, name, {nullptr, &unasked}, options, replaced);
  if (copied.ok() && options.replaced) *options.replaced = replaced;
  return copied;
}

Status link_to_at(const std::string& text, int dir, const char* name,
                  const LeftoverTest& is_leftover) {
  return link_judged(text, dir, name, {&is_leftover, nullptr});
}

Status link_to_at_unasked(const std::string& text, int dir, const char* name,
                          UnaskedCopy& unasked) {
  return link_judged(text, dir, name, {nullptr, &unasked});
}

void remove_leftover_of(int dir, const char* name, const LeftoverTest& is_leftover) {
  remove_judged_leftover(dir, name, {&is_leftover, nullptr});
}

namespace {

// ELOOP: a link, refused by O_NOFOLLOW; ENXIO: a named pipe without a
// reader, or a socket.
bool not_a_file_to_write(int code) {
  return code == ELOOP || code == ENXIO;
}

Status write_new_file_at(int dir, const char* name, std::string_view text) {
  TRY(status_of(retry_on_eintr([&] { return ::unlinkat(dir, name, 0); })));
  TRY_ASSIGN(Fd fd, open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  TRY(write_all(fd.get(), text));
  return fd.close();
}

std::atomic<int> g_file_writes{0};
std::atomic<bool> g_writes_closed{false};

// One write_file_at under way.
class FileWrite {
 public:
  FileWrite() {
    g_file_writes.fetch_add(1);
    if (!g_writes_closed.load()) return;
    g_file_writes.fetch_sub(1);
    for (;;) ::pause();
  }
  ~FileWrite() { g_file_writes.fetch_sub(1); }
  FileWrite(const FileWrite&) = delete;
  FileWrite& operator=(const FileWrite&) = delete;
};

}  // namespace

void finish_file_writes() {
  g_writes_closed.store(true);
  while (g_file_writes.load() > 0) ::sched_yield();
}

// An existing file is cut to the text's length, when longer, and written
// over from its start, rather than opened with O_TRUNC: truncating to zero
// frees its block (a discard, on disks mounted with it) and has ext4 force
// the new block's allocation at close, several times the cost of writing
// over one page. Cut first, so that a run killed in between leaves the old
// text cut short, never the new one with the old one's last bytes after it
// (which could still read as the new record). A power cut leaves the old
// text, the new one, the old one cut short, or the new one with zeros
// after it (the cut zeroes the rest of the block): whatever is not the new
// text reads as another record or none, and the file is copied again.
Status write_file_at(int dir, const char* name, std::string_view text) {
  FileWrite under_way;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  Result<Fd> fd = open_at(dir, name, kFlags, 0666);
  if (!fd.ok()) {
    if (!not_a_file_to_write(fd.error().code())) return fd.error();
    return write_new_file_at(dir, name, text);
  }
  // A named pipe with a reader, or a device, opens: it must not be written.
  struct stat st;
  if (retry_on_eintr([&] { return ::fstat(fd.value().get(), &st); }) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) {
    fd.value().reset();
    return write_new_file_at(dir, name, text);
  }
  if (static_cast<uint64_t>(st.st_size) > text.size()) {
    off_t length = static_cast<off_t>(text.size());
    if (retry_on_eintr([&] { return ::ftruncate(fd.value().get(), length); }) != 0)
      return IoError::last();
  }
  TRY(write_all(fd.value().get(), text));
  return fd.value().close();
}

namespace {

// `holding`: a releaser known to hold files in `dir`, or none.
Status unlink_file(int dir, const char* name, ReleaseBehind* holding) {
  Fd held = holding ? holding->hold(dir, name) : Fd();
  TRY(status_of(retry_on_eintr([&] { return ::unlinkat(dir, name, 0); })));
  if (holding) holding->release(std::move(held));
  return {};
}

ReleaseBehind* holding_in(int dir, ReleaseBehind* releaser) {
  return releaser && releaser->holds_in(dir) ? releaser : nullptr;
}

}  // namespace

Status remove_file_at(int dir, const char* name, ReleaseBehind* releaser) {
  return unlink_file(dir, name, holding_in(dir, releaser));
}

namespace {

Result<ListedDir> open_for_removal(int parent, const char* name) {
  TRY_ASSIGN(ListedDir dir, open_listed_dir(parent, name));
  if (dir.entries.read_error()) return *dir.entries.read_error();
  return dir;
}

// Depth-first on an explicit stack, so depth costs heap, not call stack,
// and a bounded number of descriptors. A directory's own entry is removed
// once it has been emptied. `holding` was asked once, of the tree's root.
Status remove_contents(ListedDir root, ReleaseBehind* holding) {
  DirStack stack(std::move(root),
                 reserve_descriptors({.part_of = 16, .at_least = 2, .at_most = 64}));
  for (;;) {
    ListedDir& top = stack.top();
    if (top.done()) {
      TRY(stack.pop());
      if (stack.empty()) return {};
      ListedDir& parent = stack.top();
      const char* emptied = parent.entries[parent.next - 1].name;
      TRY(remove_empty_dir_at(parent.fd.get(), emptied));
      continue;
    }
    DirEntry entry = top.take_next();
    TRY_ASSIGN(bool descend, is_directory(top.fd.get(), entry));
    if (!descend) {
      TRY(unlink_file(top.fd.get(), entry.name, holding));
      continue;
    }
    TRY_ASSIGN(ListedDir child, open_for_removal(top.fd.get(), entry.name));
    TRY(stack.push(std::move(child)));
  }
}

}  // namespace

Status remove_empty_dir_at(int dir, const char* name) {
  return status_of(retry_on_eintr([&] { return ::unlinkat(dir, name, AT_REMOVEDIR); }));
}

Status remove_dir_tree_at(int dir, const char* name, ReleaseBehind* releaser) {
  TRY_ASSIGN(struct stat st, stat_at(dir, name, AT_SYMLINK_NOFOLLOW));
  if (S_ISLNK(st.st_mode)) return remove_file_at(dir, name);
  TRY_ASSIGN(ListedDir root, open_for_removal(dir, name));
  TRY(remove_contents(std::move(root), holding_in(dir, releaser)));
  return remove_empty_dir_at(dir, name);
}

Status remove_entry_at(int dir, const char* name, ReleaseBehind* releaser) {
  Result<struct stat> st = stat_at(dir, name, AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) return st.error().code() == ENOENT ? Status() : Status(st.error());
  if (S_ISDIR(st.value().st_mode)) return remove_dir_tree_at(dir, name, releaser);
  Status removed = remove_file_at(dir, name, releaser);
  if (removed.ok() || removed.error().code() != ENOENT) return removed;
  // Gone meanwhile, unless it still stands there.
  Result<struct stat> again = stat_at(dir, name, AT_SYMLINK_NOFOLLOW);
  if (!again.ok() && again.error().code() == ENOENT) return {};
  return removed;
}

Result<Fd> open_dir_to_sync(const std::string& path) {
  return open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
}

Result<Fd> reopen_dir_to_sync(int dir) {
  return open_at(dir, ".", O_RDONLY | O_DIRECTORY);
}

Status sync_file_system(int fd) {
  return status_of(retry_on_eintr([&] { return ::syncfs(fd); }));
}

Status sync_file(int fd) {
  return status_of(retry_on_eintr([&] { return ::fsync(fd); }));
}

bool on_fuse(int fd) {
  constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;
  struct statfs fs;
  return retry_on_eintr([&] { return ::fstatfs(fd, &fs); }) == 0 && fs.f_type == kFuseSuperMagic;
}

Status create_dir(const std::string& path) {
  return create_dir_at(AT_FDCWD, path.c_str());
}

Status create_dir_with_permissions(const std::string& path, mode_t permissions) {
  return create_dir_with_permissions_at(AT_FDCWD, path.c_str(), permissions);
}

}  // namespace dorvex
