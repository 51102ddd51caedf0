// Where the index and the target lie relative to the source: the check that
// keeps the walk out of both, and the refusal of a source inside the index.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/paths.h"
#include "run_roots.h"

namespace dorvex {

// Where the index lies inside the source: by the paths as written, and by
// the identity of the index root, so that the same directory named another
// way (a link, absolute against relative) is never walked as source files.
struct IndexPlace {
  std::optional<std::string> position;
  std::optional<std::pair<dev_t, ino_t>> root;  // the index root directory, when it exists
  // The target root directory, when it exists: a backup kept inside the
  // source is skipped as the index is.
  std::optional<std::pair<dev_t, ino_t>> target;

  // Named the same way: nothing is to be opened at all.
  bool same_path() const { return position && position->empty(); }

  // Whether the source directory at `rel`, of status `st`, is the index.
  // Only directories are entered, so rel meets the position exactly before
  // it could go below it.
  bool is_index(std::string_view rel, const struct stat& st) const {
    if (position && rel == *position) return true;
    return is_index_root(st);
  }
  bool is_index_root(const struct stat& st) const {
    return root && root->first == st.st_dev && root->second == st.st_ino;
  }
  bool is_target_root(const struct stat& st) const {
    return target && target->first == st.st_dev && target->second == st.st_ino;
  }
  // Whether the walk leaves the source directory at `rel` out.
  bool skips(std::string_view rel, const struct stat& st) const {
    return is_index(rel, st) || is_target_root(st);
  }
  // The same for the source directory `name`, of status `st`, of the
  // directory at `parent_rel`. The path is only put together where the
  // index has one to meet: this runs for every directory.
  bool skips(std::string_view parent_rel, std::string_view name, const struct stat& st) const {
    if (is_index_root(st) || is_target_root(st)) return true;
    return position && child_path(parent_rel, name) == *position;
  }
};

// The index root and the target root the run holds.
IndexPlace locate_index(const RunRoots& roots);

// Whether the directory `dir` of status `st` lies below the directory of
// identity `ancestor`, following its parents up to "/". A parent that cannot
// be reached ends the search: nothing is known then.
bool lies_below(int dir, struct stat st, std::pair<dev_t, ino_t> ancestor);

}  // namespace dorvex
