/*
 * Works out where the index lies in relation to the source, by the paths as written and by device
 * and inode. locate_index compares the paths first and adds the identities of the held index and
 * target roots unless both paths are the same. lies_below then answers for a directory by climbing
 * its parents, which also finds an ancestor the paths do not show.
 */
#include "update_index_place.h"

#include <fcntl.h>

#include <vector>

#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "update_index.h"

namespace dorvex {

namespace {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) {
    parts.push_back("/");
  } else if (path == "." || path.starts_with("./")) {
    parts.push_back(".");
  }
  std::string_view rest = path;
  while (std::optional<std::string_view> part = next_component(rest)) parts.push_back(*part);
  return parts;
}

}  // namespace

std::optional<std::string> index_position(const std::string& source, const std::string& index) {
  std::vector<std::string_view> source_parts = path_components(source);
  std::vector<std::string_view> index_parts = path_components(index);
  // Source "/s" and index "/s/x/y" share "/" and "s", which leaves "x/y"; equal paths leave an
  // empty string, which is not the same as nothing.
  if (index_parts.size() < source_parts.size()) return std::nullopt;
  for (size_t i = 0; i < source_parts.size(); ++i) {
    if (index_parts[i] != source_parts[i]) return std::nullopt;
  }
  std::string position;
  for (size_t i = source_parts.size(); i < index_parts.size(); ++i) {
    append_component(position, index_parts[i]);
  }
  return position;
}

namespace {

std::optional<std::pair<dev_t, ino_t>> held_root(const HeldDir& root) {
  if (!root.exists() || !root.anchor()) return std::nullopt;
  return std::pair{root.anchor()->dev, root.anchor()->ino};
}

}  // namespace

IndexPlace locate_index(const RunRoots& roots) {
  IndexPlace place{index_position(roots.source.path(), roots.index.path()), std::nullopt,
                   std::nullopt};
  if (place.same_path()) return place;
  place.root = held_root(roots.index);
  if (roots.target) place.target = held_root(*roots.target);
  return place;
}

// `st` must be the status of `dir`. Comparison starts at the parent, so a directory does not lie
// below itself.
bool lies_below(int dir, struct stat st, std::pair<dev_t, ino_t> ancestor) {
  Fd parent;
  for (int at = dir;;) {
    Result<Fd> up = open_at(at, "..", O_PATH | O_DIRECTORY);
    if (!up.ok()) return false;
    Result<struct stat> up_st = stat_at(up.value().get(), "", AT_EMPTY_PATH);
    if (!up_st.ok()) return false;
    const struct stat& next = up_st.value();
    // The parent of "/" is "/" itself, which is what ends the climb.
    if (next.st_dev == st.st_dev && next.st_ino == st.st_ino) return false;  // reached "/"
    if (next.st_dev == ancestor.first && next.st_ino == ancestor.second) return true;
    // Keeps the directory open for the next step, and closes the one before it.
    parent = std::move(up).value();
    at = parent.get();
    st = next;
  }
}

}  // namespace dorvex
