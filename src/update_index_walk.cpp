/*
 * Holds the steps of the diff walk that take no engine: opening the root level, listing what
 * vanished and naming the way down to a level. They work on the shared Walk, whose two flags keep
 * each notice to a single printing. open_root comes before any level is compared, and
 * append_vanished once a level's source entries have been taken out of its index view.
 */
#include "update_index_walk.h"

#include "platform/term_output.h"

namespace dorvex {

namespace {

constexpr std::string_view kIndexInsideSource =
    "[info] source contains index, but index will not be part of the backup.\n";
constexpr std::string_view kTargetInsideSource =
    "[info] source contains target, but target will not be part of the backup.\n";

}  // namespace

void Walk::note_index_skipped() {
  if (std::exchange(index_noted, true)) return;
  err_stream().write(kIndexInsideSource);
  err_stream().flush();
}

void Walk::note_target_skipped() {
  if (std::exchange(target_noted, true)) return;
  err_stream().write(kTargetInsideSource);
  err_stream().flush();
}

// A source inside the index is refused: the index root lists the way down
// to the source as an entry the source root lacks, so the run would remove
// the source itself.
Result<LevelRef> open_root(Walk& walk, const RunRoots& roots) {
  LevelRef root = LevelRef::make();
  TRY_ASSIGN(root->source, roots.source.reopen());
  // An empty path with AT_EMPTY_PATH asks about the open descriptor itself, so the checks below
  // judge the very directory that is then listed.
  TRY_ASSIGN(struct stat st, stat_at(root->source.get(), "", AT_EMPTY_PATH));
  if (walk.index.is_index(walk.rel, st)) {
    walk.note_index_skipped();
    return LevelRef();
  }
  if (walk.index.root && lies_below(root->source.get(), st, *walk.index.root)) {
    return IoError::message("the source lies inside the index");
  }
  TRY(open_index(*root, roots.index.exists() ? roots.index.fd() : kNoFd, ".", 0));
  root->entries = read_dir(root->source.get());
  return root;
}

std::vector<const char*> names_down_to(const std::vector<LevelRef>& levels, size_t last) {
  std::vector<const char*> names;
  // next already points past the entry the walk went into, hence the minus one. With last = 2 this
  // gives the entries entered from levels 0 and 1. The names still belong to the levels.
  for (size_t k = 0; k < last; ++k) names.push_back(levels[k]->entries[levels[k]->next - 1].name);
  return names;
}

Status append_vanished(Walk& walk, const Level& level) {
  return level.view.for_each_left([&](const DirEntry& entry, Held held) -> Status {
    std::string path = child_path(walk.rel, entry.name_view());
    if (held == Held::Dir) {
      walk.changes.push_back(IndexChange::RemoveDir(std::move(path)));
      return {};
    }
    TRY(check_listed_removal(level.index, entry.name, held));
    walk.changes.push_back(IndexChange::RemoveFile(std::move(path)));
    return {};
  });
}

}  // namespace dorvex
