// Symbolic links in the source. A link is backed up as the file it reaches
// only where a copy of that file is what the link's owner could have read
// and is data, not a view of the running system; every other link (to a
// directory, dangling, into /proc, to a device, to another user's file in
// a privileged run) is backed up as a link with the same text. The walk
// records a link by the status of what its backup will be, and the apply
// makes that backup, both deciding here from the same facts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/copy_source.h"
#include "platform/fs_kind.h"
#include "platform/result.h"
#include "platform/temp_copy.h"

namespace dorvex {

// What the decision is made from.
struct LinkFacts {
  uid_t link_owner;
  bool reaches_regular_file;
  uid_t file_owner;
  bool on_pseudo_file_system;
  // The run reads what file modes would keep from the link's owner.
  bool privileged;
};

// Whether the link is backed up as a copy of the file it reaches.
bool copied_as_file(const LinkFacts& facts);

// For the link `name` in `dir`, whose own status is `link`: what it reaches
// when it is backed up as that file, looked at without being opened;
// nothing when it is backed up as a link. Fails only when descriptors or
// memory ran out, which says nothing about the link.
Result<std::optional<LookedAt>> file_copied_for_link(int dir, const char* name,
                                                     const struct stat& link);

// The status a source entry is recorded by: its own, taken without
// following a link, except for a link backed up as the file it reaches,
// which is recorded by that file's, so a change behind the link is a
// change.
Result<struct stat> recorded_status_at(int dir, const char* name);

// The source of a copy: the bytes of a regular file, or the text of a link
// backed up as a link.
struct BackupSource {
  std::optional<CopySource> file;
  std::string link_text;
};

// Looks at `name` in `dir` and opens what its backup is made from; only a
// regular file is ever opened.
Result<BackupSource> open_backup_source_at(int dir, const char* name);

// Puts the backup of `source` at `name` in `dir`: copy_to_at for a file,
// link_to_at for a link. A target that cannot hold links says so.
Status back_up_to_at(const BackupSource& source, int dir, const char* name,
                     const LeftoverTest& is_leftover, CopyOptions options);

// The same where no LeftoverTest can be asked (copy_to_at_unasked).
Status back_up_to_at_unasked(const BackupSource& source, int dir, const char* name,
                             UnaskedCopy& unasked, CopyOptions options);

// The message of a link the target cannot hold.
IoError links_refused_error();

}  // namespace dorvex
