#include "temp_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "copy_bytes.h"
#include "posix_fs.h"
#include "stop_signals.h"
#include "syncs.h"
#include "temporary_name.h"

namespace dorvex {

namespace {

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
    (void)unlink_at(dir, temp.c_str());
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
      (void)unlink_at(dir, temp.c_str());
      return;
    }
  }
}

// Puts a complete temporary file in place; on failure it is removed.
Status rename_over(int dir, const std::string& temp, const char* dest) {
  if (retry_on_eintr([&] { return ::renameat(dir, temp.c_str(), dir, dest); }) == 0) return {};
  IoError error = IoError::last();
  (void)unlink_at(dir, temp.c_str());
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
  (void)unlink_at(dir, temp.c_str());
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

}  // namespace dorvex
