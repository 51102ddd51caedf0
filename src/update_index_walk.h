// The diff walk itself: one loop over the levels of both trees, in the
// order of the change list, asking an engine (update_index_engine.h) for
// every fact it needs. What it compares and in which order is here alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "indexchanges.h"
#include "platform/paths.h"
#include "update_index.h"
#include "update_index_engine.h"

namespace dorvex {

// What stays the same for the whole walk, the list it builds, the path of
// the level at hand and the count its watcher is told.
struct Walk {
  IndexPlace index;
  ChangeList changes;
  std::string rel;
  bool index_noted = false;
  bool target_noted = false;
  WalkProgress* progress = nullptr;
  uint64_t compared = 0;

  // One more source entry whose status the walk took.
  void count_compared() {
    ++compared;
    if (progress) progress->update(compared, changes.size());
  }

  // Said once: a directory bound in twice is still the one index.
  void note_index_skipped();
  void note_target_skipped();
};

// The root level, or nothing when the source root is the index itself;
// then not even the index is listed. A source inside the index is refused.
Result<LevelRef> open_root(Walk& walk, const RunRoots& roots);

// Appends the removals of the entries of the level's index view that the
// source lacks, each checked first.
Status append_vanished(Walk& walk, const Level& level);

// A source non-directory: the removal of an index directory in its place,
// then AddFile unless the stored record equals the fresh one.
template <WalkIo Io>
Status compare_file(Walk& walk, Io& io, Level& level, size_t i, const struct stat& st, Held held) {
  std::string_view name = level.entries[i].name_view();
  if (held == Held::Dir) walk.changes.push_back(IndexChange::RemoveDir(child_path(walk.rel, name)));
  IndexFile fresh = IndexFile::new_from_metadata(st);
  Result<bool> unchanged =
      held == Held::Special ? Result<bool>(false) : io.stored_equals(level, i, fresh);
  io.done(level, i);
  if (!unchanged.ok()) return unchanged.error();
  if (!unchanged.value())
    walk.changes.push_back(IndexChange::AddFile(child_path(walk.rel, name), fresh));
  return {};
}

// Enters source subdirectory i of `parent`, of status `st`: its opened
// level, or nothing when it is the index itself.
template <WalkIo Io>
Result<LevelRef> enter(Walk& walk, Io& io, Level& parent, size_t i, const struct stat& st) {
  size_t parent_rel_size = walk.rel.size();
  append_component(walk.rel, parent.entries[i].name_view());
  if (walk.index.skips(walk.rel, st)) {
    if (walk.index.is_index(walk.rel, st)) {
      walk.note_index_skipped();
    } else {
      walk.note_target_skipped();
    }
    walk.rel.resize(parent_rel_size);
    return LevelRef();
  }
  TRY_ASSIGN(LevelRef child, io.enter(parent, i));
  child->parent_rel_size = parent_rel_size;
  if (child->index_unlisted) walk.changes.push_back(IndexChange::AddDir(walk.rel));
  return child;
}

// Compares one directory level, going on in listing order where it left off.
// Returns the level of the next source subdirectory to walk first (its
// changes belong right here), or nothing once the level is done and its
// vanished entries are appended. The caller keeps the levels on an explicit
// stack, so a deep tree cannot overflow the call stack.
template <WalkIo Io>
Result<LevelRef> rec(Walk& walk, Io& io, Level& level) {
  while (level.next < level.entries.size()) {
    size_t i = level.next++;
    Result<struct stat> st = io.status(level, i);
    walk.count_compared();
    if (!st.ok()) return st.error();
    Held held = level.view.take(level.entries[i].name_view());
    if (!S_ISDIR(st.value().st_mode)) {
      TRY(compare_file(walk, io, level, i, st.value(), held));
      continue;
    }
    io.done(level, i);
    if (is_non_directory(held)) {
      TRY(check_listed_removal(level.index, level.entries[i].name, held));
      walk.changes.push_back(
          IndexChange::RemoveFile(child_path(walk.rel, level.entries[i].name_view())));
    }
    TRY_ASSIGN(LevelRef child, enter(walk, io, level, i, st.value()));
    if (child) return child;
  }
  if (level.entries.read_error()) return *level.entries.read_error();
  TRY(append_vanished(walk, level));
  return LevelRef();
}

// The names from the root level down to levels[last], for reopening its
// index directory from the root's.
std::vector<const char*> names_down_to(const std::vector<LevelRef>& levels, size_t last);

// A deep walk holds the descriptors of the root and of the levels nearest
// the one at hand only; the engine lets go of what it holds ahead before
// the first is closed. A level is reopened from its child on the way up.
template <WalkIo Io>
Status walk_tree(Walk& walk, Io& io, LevelRef root) {
  if (root->index_unlisted) walk.changes.push_back(IndexChange::AddDir(walk.rel));
  const DescriptorReservation levels_open = levels_held_open();
  const size_t held_open = levels_open.units();
  bool released = false;
  std::vector<LevelRef> levels;
  levels.push_back(std::move(root));
  while (!levels.empty()) {
    TRY_ASSIGN(LevelRef child, rec(walk, io, *levels.back()));
    if (child) {
      levels.push_back(std::move(child));
      if (levels.size() > held_open + 1) {
        if (!std::exchange(released, true)) io.release_ahead();
        TRY(close_level(*levels[levels.size() - 1 - held_open]));
      }
      continue;
    }
    walk.rel.resize(levels.back()->parent_rel_size);
    io.leave(*levels.back());
    size_t count = levels.size();
    if (count >= 2 && levels[count - 2]->closed) {
      TRY(reopen_level(*levels[count - 2], *levels[count - 1], *levels[0],
                       names_down_to(levels, count - 2)));
    }
    levels.pop_back();
  }
  return {};
}

// The whole walk of SOURCE against INDEX on the engine `io`.
template <WalkIo Io>
Result<ChangeList> walk_with(Io& io, const RunRoots& roots, WalkProgress* progress) {
  Walk walk{locate_index(roots), {}, {}};
  walk.progress = progress;
  if (walk.index.same_path()) {
    walk.note_index_skipped();
    return ChangeList{};
  }
  TRY_ASSIGN(LevelRef root, open_root(walk, roots));
  if (!root) return ChangeList{};
  io.start(root, walk.index);
  TRY(walk_tree(walk, io, std::move(root)));
  return std::move(walk.changes);
}

}  // namespace dorvex
