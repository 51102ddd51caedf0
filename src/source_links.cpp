#include "source_links.h"

#include <cerrno>

#include "platform/credentials.h"

namespace dorvex {

namespace {

// These say nothing about the link: the walk must stop (or try again with
// fewer descriptors) rather than record the link by the wrong status.
bool failure_of_the_run(const IoError& error) {
  return error.code() == EMFILE || error.code() == ENFILE || error.code() == ENOMEM;
}

}  // namespace

bool copied_as_file(const LinkFacts& facts) {
  if (!facts.reaches_regular_file || facts.on_pseudo_file_system) return false;
  // Read with more than the owner's rights, a copy could show another
  // user's file that the link's owner may not read.
  return !facts.privileged || facts.file_owner == facts.link_owner || facts.link_owner == 0;
}

Result<std::optional<LookedAt>> file_copied_for_link(int dir, const char* name,
                                                     const struct stat& link) {
  Result<LookedAt> reached = look_at(dir, name, true);
  if (!reached.ok()) {
    if (failure_of_the_run(reached.error())) return reached.error();
    return std::optional<LookedAt>();  // dangling, a loop, not searchable
  }
  const struct stat& file = reached.value().status;
  bool regular = S_ISREG(file.st_mode);
  LinkFacts facts{link.st_uid, regular, file.st_uid,
                  regular && on_pseudo_file_system(reached.value().fd.get()),
                  reads_past_file_modes()};
  if (!copied_as_file(facts)) return std::optional<LookedAt>();
  return std::optional<LookedAt>(std::move(reached).value());
}

Result<struct stat> recorded_status_at(int dir, const char* name) {
  TRY_ASSIGN(struct stat own, stat_at(dir, name, AT_SYMLINK_NOFOLLOW));
  if (!S_ISLNK(own.st_mode)) return own;
  TRY_ASSIGN(std::optional<LookedAt> file, file_copied_for_link(dir, name, own));
  return file ? file->status : own;
}

Result<BackupSource> open_backup_source_at(int dir, const char* name) {
  TRY_ASSIGN(LookedAt own, look_at(dir, name, false));
  BackupSource source;
  if (!S_ISLNK(own.status.st_mode)) {
    TRY_ASSIGN(source.file, open_copy_source(own, dir, name, false));
    return source;
  }
  TRY_ASSIGN(std::optional<LookedAt> file, file_copied_for_link(dir, name, own.status));
  if (file) {
    TRY_ASSIGN(source.file, open_copy_source(*file, dir, name, true));
  } else {
    // The text of the link judged, not of one put at the name since.
    TRY_ASSIGN(source.link_text, read_link_at(own.fd.get(), ""));
  }
  return source;
}

IoError links_refused_error() {
  return IoError::message("the target file system cannot hold symbolic links");
}

namespace {

// ENOSYS from a FUSE server without links (exFAT), EOPNOTSUPP from others,
// EPERM from the kernel's FAT and exFAT.
Status links_refused_or(int dir, const Status& made) {
  if (made.ok()) return made;
  int code = made.error().code();
  bool refused =
      code == ENOSYS || code == EOPNOTSUPP || (code == EPERM && on_file_system_without_links(dir));
  return refused ? Status(links_refused_error()) : made;
}

}  // namespace

Status back_up_to_at(const BackupSource& source, int dir, const char* name,
                     const LeftoverTest& is_leftover, CopyOptions options) {
  if (source.file) return copy_to_at(*source.file, dir, name, is_leftover, options);
  return links_refused_or(dir, link_to_at(source.link_text, dir, name, is_leftover));
}

Status back_up_to_at_unasked(const BackupSource& source, int dir, const char* name,
                             UnaskedCopy& unasked, CopyOptions options) {
  if (source.file) return copy_to_at_unasked(*source.file, dir, name, unasked, options);
  return links_refused_or(dir, link_to_at_unasked(source.link_text, dir, name, unasked));
}

}  // namespace dorvex
