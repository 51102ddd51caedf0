// The three roots of one run, held by descriptor from the start to the end,
// and the checks on them that come before anything is listed: layouts that
// cannot be a backup, and a backup disk that is not there.
#pragma once

#include <optional>
#include <string>

#include "platform/held_dir.h"
#include "platform/result.h"

namespace dorvex {

struct RunRoots {
  HeldDir source;
  HeldDir index;
  std::optional<HeldDir> target;

  // Each opened once by the path as typed.
  static RunRoots hold(const std::string& source, const std::string& index,
                       const std::optional<std::string>& target);
};

// Refuses a target that is the source or the index, holds the source or
// lies inside the index, and a source inside the index: the run would
// overwrite or remove what it backs up. Roots that do not exist yet are
// compared through the nearest directory that does.
Status check_layout(const RunRoots& roots);

// Refuses a run whose index records a backup while the target root holds
// none of its entries (the target's disk not mounted, a fresh or wiped
// disk), or, when nobody can be asked (`can_ask` false), while the source
// root is empty (the source's disk not mounted). A first run (nothing
// recorded) is never refused.
Status check_backup_disks(const RunRoots& roots, bool can_ask);

// Whether each typed root path still names the directory the run holds:
// else "the {source|index|target} was moved or mounted over during the
// run" for the first that does not, or the error of a look-up that cannot
// tell.
Status check_roots_held(const RunRoots& roots);

// Where the index lies inside the target, relative to the target root (""
// when it is the root itself), by the identity of the directories; nothing
// when it lies elsewhere.
std::optional<std::string> index_position_in_target(const RunRoots& roots);

}  // namespace dorvex
