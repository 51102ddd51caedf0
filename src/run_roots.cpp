#include "run_roots.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/name_folding.h"
#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "platform/temporary_name.h"
#include "update_index_place.h"

namespace dorvex {

namespace {

IoError refusal(const char* text) {
  return IoError::message(text);
}

bool is_strict_prefix(const std::vector<std::string>& prefix,
                      const std::vector<std::string>& names) {
  return prefix.size() < names.size() && std::equal(prefix.begin(), prefix.end(), names.begin());
}

bool same_dir(const HeldDir& a, const HeldDir& b) {
  return a.anchor() && a.anchor() == b.anchor() && a.missing() == b.missing();
}

std::pair<dev_t, ino_t> as_pair(DirId id) {
  return {id.dev, id.ino};
}

// Whether the directory `dir` of identity `id` lies strictly below `top`.
bool dir_lies_below(int dir, DirId id, DirId top) {
  Result<struct stat> st = stat_at(dir, "", AT_EMPTY_PATH);
  return st.ok() && id != top && lies_below(dir, st.value(), as_pair(top));
}

// Whether `inner` lies strictly below `outer`. Below a directory that does
// not exist yet lies only what is to be made in it.
bool lies_inside(const HeldDir& inner, const HeldDir& outer) {
  if (!inner.anchor() || !outer.anchor()) return false;
  if (!outer.missing().empty()) {
    return inner.anchor() == outer.anchor() && is_strict_prefix(outer.missing(), inner.missing());
  }
  if (inner.anchor() == outer.anchor()) return !inner.missing().empty();
  return dir_lies_below(inner.anchor_fd(), *inner.anchor(), *outer.anchor());
}

bool is_ours(std::string_view name) {
  return is_temporary_name(name);
}

// The names of a root's listing but ours; nothing when it cannot be listed.
std::optional<std::vector<std::string>> names_in(const HeldDir& root) {
  Result<Fd> dir = root.reopen();
  if (!dir.ok()) return std::nullopt;
  DirListing entries = read_dir(dir.value().get());
  if (entries.read_error()) return std::nullopt;
  std::vector<std::string> names;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!is_ours(entries[i].name_view())) names.emplace_back(entries[i].name_view());
  }
  return names;
}

// Whether the target root holds any of `recorded`, in any spelling a
// target that folds names may list it by; when it cannot be listed, that is
// not known and the apply says what is wrong.
bool holds_any(const HeldDir& target, const std::vector<std::string>& recorded) {
  if (!target.exists()) return false;
  std::optional<std::vector<std::string>> names = names_in(target);
  if (!names) return true;
  std::unordered_set<std::string> held;
  for (const std::string& name : *names) held.insert(fold_key(name));
  for (const std::string& name : recorded) {
    if (held.contains(fold_key(name))) return true;
  }
  return false;
}

bool is_root_of(const std::optional<HeldDir>& root, const struct stat& st) {
  return root && root->exists() && root->anchor() == id_of(st);
}

// Empty but for the index and the target roots, which the walk skips.
bool source_is_empty(const RunRoots& roots) {
  Result<Fd> dir = roots.source.reopen();
  if (!dir.ok()) return false;
  DirListing entries = read_dir(dir.value().get());
  if (entries.read_error() || entries.size() > 2) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    Result<struct stat> st = stat_at(dir.value().get(), entries[i].name, AT_SYMLINK_NOFOLLOW);
    if (!st.ok()) return false;
    bool skipped = (roots.index.exists() && roots.index.anchor() == id_of(st.value())) ||
                   is_root_of(roots.target, st.value());
    if (!skipped) return false;
  }
  return true;
}

// The name under which `dir` of identity `id` stands in the directory
// `parent`; a mount point is known by what is mounted there.
std::optional<std::string> name_in(int parent, DirId id) {
  Result<Fd> listed = open_at(parent, ".", O_RDONLY | O_DIRECTORY);
  if (!listed.ok()) return std::nullopt;
  DirListing entries = read_dir(listed.value().get());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type != DT_DIR && entries[i].type != DT_UNKNOWN) continue;
    Result<struct stat> st = stat_at(parent, entries[i].name, AT_SYMLINK_NOFOLLOW);
    if (st.ok() && id_of(st.value()) == id) return std::string(entries[i].name_view());
  }
  return std::nullopt;
}

// The path from `top` down to the directory `dir` of identity `id`, when it
// is `top` or lies below it.
std::optional<std::string> path_from(DirId top, int dir, DirId id) {
  if (id != top && !dir_lies_below(dir, id, top)) return std::nullopt;
  std::vector<std::string> names;  // from `dir` upwards
  Fd held;
  for (int at = dir; id != top;) {
    Result<Fd> up = open_at(at, "..", O_PATH | O_DIRECTORY);
    if (!up.ok()) return std::nullopt;
    Result<struct stat> up_st = stat_at(up.value().get(), "", AT_EMPTY_PATH);
    if (!up_st.ok()) return std::nullopt;
    std::optional<std::string> name = name_in(up.value().get(), id);
    if (!name) return std::nullopt;
    names.push_back(std::move(*name));
    held = std::move(up).value();
    at = held.get();
    id = id_of(up_st.value());
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) append_component(path, *name);
  return path;
}

}  // namespace

RunRoots RunRoots::hold(const std::string& source, const std::string& index,
                        const std::optional<std::string>& target) {
  RunRoots roots{HeldDir::hold(source), HeldDir::hold(index), std::nullopt};
  if (target) roots.target = HeldDir::hold(*target);
  return roots;
}

Status check_layout(const RunRoots& roots) {
  if (roots.target) {
    const HeldDir& target = *roots.target;
    if (same_dir(target, roots.source)) return refusal("the target is the source");
    if (same_dir(target, roots.index)) return refusal("the target is the index");
    if (lies_inside(roots.source, target)) return refusal("the source lies inside the target");
    if (lies_inside(target, roots.index)) return refusal("the target lies inside the index");
  }
  // The index root lists the way down to the source as an entry the
  // source root lacks: the run would remove the source itself.
  if (lies_inside(roots.source, roots.index)) return refusal("the source lies inside the index");
  return {};
}

Status check_backup_disks(const RunRoots& roots, bool can_ask) {
  if (!roots.index.exists()) return {};
  std::optional<std::vector<std::string>> recorded = names_in(roots.index);
  if (!recorded || recorded->empty()) return {};
  if (roots.target && !holds_any(*roots.target, *recorded)) {
    return refusal(
        "the target holds none of the backup the index records: is its disk mounted? (a new "
        "target needs a new index)");
  }
  if (!can_ask && source_is_empty(roots)) {
    return refusal("the source is empty but the index records a backup: is its disk mounted?");
  }
  return {};
}

namespace {

Status check_held(const HeldDir& root, const char* moved) {
  TRY_ASSIGN(bool named, root.still_named());
  if (!named) return refusal(moved);
  return {};
}

}  // namespace

Status check_roots_held(const RunRoots& roots) {
  TRY(check_held(roots.source, "the source was moved or mounted over during the run"));
  TRY(check_held(roots.index, "the index was moved or mounted over during the run"));
  if (roots.target)
    TRY(check_held(*roots.target, "the target was moved or mounted over during the run"));
  return {};
}

std::optional<std::string> index_position_in_target(const RunRoots& roots) {
  if (!roots.target) return std::nullopt;
  const HeldDir& index = roots.index;
  const HeldDir& target = *roots.target;
  if (!index.anchor() || !target.anchor()) return std::nullopt;
  size_t common = target.missing().size();
  std::optional<std::string> position;
  if (common > 0) {
    bool below =
        index.anchor() == target.anchor() && (is_strict_prefix(target.missing(), index.missing()) ||
                                              target.missing() == index.missing());
    if (!below) return std::nullopt;
    position.emplace();
  } else {
    position = path_from(*target.anchor(), index.anchor_fd(), *index.anchor());
    if (!position) return std::nullopt;
  }
  for (size_t i = common; i < index.missing().size(); ++i)
    append_component(*position, index.missing()[i]);
  return position;
}

}  // namespace dorvex
