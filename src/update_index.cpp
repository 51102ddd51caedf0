#include "update_index.h"

#include <dirent.h>

#include <bit>
#include <cerrno>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "indexfile.h"
#include "posix_fs.h"
#include "term_output.h"

namespace dorvex {

namespace {

constexpr std::string_view kIndexInsideSource =
    "[info] source contains index, but index will not be part of the backup.\n";

// Stands for "no descriptor": INDEX/rel is not even searchable.
constexpr int kNoFd = -1;

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) {
    parts.push_back("/");
  } else if (path == "." || path.starts_with("./")) {
    parts.push_back(".");
  }
  for (size_t pos = 0; pos < path.size();) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

void append_name(std::string& rel, std::string_view name) {
  if (!rel.empty()) rel += '/';
  rel += name;
}

std::string child_path(const std::string& rel, std::string_view name) {
  std::string path;
  path.reserve(rel.size() + 1 + name.size());
  path = rel;
  append_name(path, name);
  return path;
}

// A walk that goes on past an exhausted descriptor table would report every
// file below as changed; it must stop instead.
bool out_of_descriptors(const IoError& error) {
  return error.code() == EMFILE || error.code() == ENFILE;
}

// What the index held under a name.
enum class Held : uint8_t { Nothing, File, Dir };

Result<bool> is_directory(int dir_fd, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  TRY_ASSIGN(struct stat st, stat_at(dir_fd, entry.name, AT_SYMLINK_NOFOLLOW));
  return S_ISDIR(st.st_mode);
}

// The entries of one index directory by name, each with whether it is a
// directory. The walk takes out every name the source also has, so what is
// left at the end has vanished from the source. Open addressing over the
// listing's own storage: no allocation per name.
class IndexView {
 public:
  // Fills the view from the listing of `dir_fd`; a failing read ends the
  // listing silently, a failing status of an entry of unknown kind fails.
  static Result<IndexView> read(int dir_fd) {
    IndexView view;
    view.listing_ = read_dir(dir_fd);
    size_t count = view.listing_.size();
    view.flags_.resize(count);
    view.slots_.assign(std::bit_ceil(2 * count + 1), 0);
    for (size_t i = 0; i < count; ++i) {
      TRY_ASSIGN(bool dir, is_directory(dir_fd, view.listing_[i]));
      view.flags_[i] = dir ? kDir : 0;
      view.slots_[view.free_slot(view.listing_[i].name_view())] = static_cast<uint32_t>(i + 1);
    }
    return view;
  }

  Held take(std::string_view name) {
    if (slots_.empty()) return Held::Nothing;
    size_t mask = slots_.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(name)&mask; slots_[slot] != 0;
         slot = (slot + 1) & mask) {
      size_t i = slots_[slot] - 1;
      if ((flags_[i] & kTaken) || listing_[i].name_view() != name) continue;
      flags_[i] |= kTaken;
      return (flags_[i] & kDir) ? Held::Dir : Held::File;
    }
    return Held::Nothing;
  }

  // Calls on_left(name, is_dir) for every entry not taken, in listing order.
  template <class OnLeft>
  void for_each_left(OnLeft&& on_left) const {
    for (size_t i = 0; i < flags_.size(); ++i) {
      if (!(flags_[i] & kTaken)) on_left(listing_[i].name_view(), (flags_[i] & kDir) != 0);
    }
  }

 private:
  static constexpr uint8_t kDir = 1;
  static constexpr uint8_t kTaken = 2;

  size_t free_slot(std::string_view name) const {
    size_t mask = slots_.size() - 1;
    size_t slot = std::hash<std::string_view>{}(name)&mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    return slot;
  }

  DirListing listing_;
  std::vector<uint8_t> flags_;
  std::vector<uint32_t> slots_;  // listing index + 1; 0 marks a free slot
};

// One directory level being compared: SOURCE/rel and INDEX/rel.
struct Level {
  Fd source;
  Fd index;  // listed or only searchable (O_PATH); invalid when neither
  DirListing entries;
  IndexView view;
  size_t next = 0;             // the next source entry to examine
  size_t parent_rel_size = 0;  // rel's length without this level's name
};

// What stays the same for the whole walk, the list it builds and the path of
// the level at hand.
struct Walk {
  std::optional<std::string> position;  // of the index inside the source
  ChangeList changes;
  std::string rel;

  // Only directories are entered, so rel meets the position exactly before
  // it could go below it.
  bool at_index() const { return position && rel == *position; }
};

void note_index_skipped() {
  err_stream().write(kIndexInsideSource);
  err_stream().flush();
}

// Opens INDEX/rel and reads its view. When it cannot be listed, AddDir(rel)
// is due and the view stays empty, but an O_PATH descriptor still serves to
// read the index files below a directory that is searchable only.
Status open_index(Walk& walk, Level& level, int parent, const char* name, int extra_flags) {
  if (parent != kNoFd) {
    Result<Fd> listed = open_at(parent, name, O_RDONLY | O_DIRECTORY | extra_flags);
    if (listed.ok()) {
      TRY_ASSIGN(level.view, IndexView::read(listed.value().get()));
      level.index = std::move(listed).value();
      return {};
    }
    if (out_of_descriptors(listed.error())) return listed.error();
  }
  walk.changes.push_back(IndexChange::AddDir(walk.rel));
  if (parent == kNoFd) return {};
  Result<Fd> searchable = open_at(parent, name, O_PATH | O_DIRECTORY | extra_flags);
  if (searchable.ok()) {
    level.index = std::move(searchable).value();
  } else if (out_of_descriptors(searchable.error())) {
    return searchable.error();
  }
  return {};
}

Status open_source(Level& level, int parent, const char* name, int extra_flags) {
  TRY_ASSIGN(level.source, open_at(parent, name, O_RDONLY | O_DIRECTORY | extra_flags));
  level.entries = read_dir(level.source.get());
  return {};
}

// Below the roots, directories are opened relative to their parent's fd
// without following a link: a link where an index directory belongs cannot
// be listed, like a file standing there.
Result<Level> open_level(Walk& walk, int source_parent, const char* source_name, int index_parent,
                         const char* index_name, int extra_flags) {
  Level level;
  TRY(open_index(walk, level, index_parent, index_name, extra_flags));
  TRY(open_source(level, source_parent, source_name, extra_flags));
  return level;
}

// Whether the index file `name` holds `fresh`. Failing to read or parse it
// means no; running out of descriptors stops the walk instead.
Result<bool> stored_record_equals(const Fd& index_dir, const char* name, const IndexFile& fresh) {
  if (!index_dir.valid()) return false;
  Result<IndexFileRead> stored = IndexFile::from_path_at(index_dir.get(), name);
  if (!stored.ok()) {
    if (out_of_descriptors(stored.error())) return stored.error();
    return false;
  }
  const IndexFile* record = std::get_if<IndexFile>(&stored.value());
  return record && *record == fresh;
}

// A source non-directory: the removal of an index directory in its place,
// then AddFile unless the stored record equals the fresh one.
Status compare_file(Walk& walk, const Level& level, const DirEntry& entry, const struct stat& st,
                    Held held) {
  if (held == Held::Dir) {
    walk.changes.push_back(IndexChange::RemoveDir(child_path(walk.rel, entry.name_view())));
  }
  IndexFile fresh = IndexFile::new_from_metadata(st);
  TRY_ASSIGN(bool unchanged, stored_record_equals(level.index, entry.name, fresh));
  if (!unchanged) {
    walk.changes.push_back(IndexChange::AddFile(child_path(walk.rel, entry.name_view()), fresh));
  }
  return {};
}

// Enters the source subdirectory `entry` of `parent`: its opened level, or
// nothing when it is the index itself.
Result<std::optional<Level>> enter(Walk& walk, const Level& parent, const DirEntry& entry) {
  size_t parent_rel_size = walk.rel.size();
  append_name(walk.rel, entry.name_view());
  if (walk.at_index()) {
    note_index_skipped();
    walk.rel.resize(parent_rel_size);
    return std::optional<Level>();
  }
  int index_parent = parent.index.valid() ? parent.index.get() : kNoFd;
  TRY_ASSIGN(Level child, open_level(walk, parent.source.get(), entry.name, index_parent,
                                     entry.name, O_NOFOLLOW));
  child.parent_rel_size = parent_rel_size;
  return std::optional<Level>(std::move(child));
}

void append_vanished(Walk& walk, const Level& level) {
  level.view.for_each_left([&](std::string_view name, bool is_dir) {
    std::string path = child_path(walk.rel, name);
    walk.changes.push_back(is_dir ? IndexChange::RemoveDir(std::move(path))
                                  : IndexChange::RemoveFile(std::move(path)));
  });
}

// Compares one directory level, going on in listing order where it left off.
// Returns the level of the next source subdirectory to walk first (its
// changes belong right here), or nothing once the level is done and its
// vanished entries are appended. The caller keeps the levels on an explicit
// stack, so a deep tree cannot overflow the call stack.
Result<std::optional<Level>> rec(Walk& walk, Level& level) {
  while (level.next < level.entries.size()) {
    DirEntry entry = level.entries[level.next++];
    TRY_ASSIGN(struct stat st, stat_at(level.source.get(), entry.name, AT_SYMLINK_NOFOLLOW));
    Held held = level.view.take(entry.name_view());
    if (!S_ISDIR(st.st_mode)) {
      TRY(compare_file(walk, level, entry, st, held));
      continue;
    }
    if (held == Held::File) {
      walk.changes.push_back(IndexChange::RemoveFile(child_path(walk.rel, entry.name_view())));
    }
    TRY_ASSIGN(std::optional<Level> child, enter(walk, level, entry));
    if (child) return child;
  }
  if (level.entries.read_error()) return *level.entries.read_error();
  append_vanished(walk, level);
  return std::optional<Level>();
}

}  // namespace

std::optional<std::string> index_position(const std::string& source, const std::string& index) {
  std::vector<std::string_view> source_parts = path_components(source);
  std::vector<std::string_view> index_parts = path_components(index);
  if (index_parts.size() < source_parts.size()) return std::nullopt;
  for (size_t i = 0; i < source_parts.size(); ++i) {
    if (index_parts[i] != source_parts[i]) return std::nullopt;
  }
  std::string position;
  for (size_t i = source_parts.size(); i < index_parts.size(); ++i) {
    append_name(position, index_parts[i]);
  }
  return position;
}

Result<ChangeList> perform_index_diff(const std::string& source, const std::string& index) {
  raise_fd_limit();
  Walk walk{index_position(source, index), {}, {}};
  if (walk.at_index()) {
    note_index_skipped();
    return ChangeList{};
  }
  std::vector<Level> levels;
  TRY_ASSIGN(Level root, open_level(walk, AT_FDCWD, source.c_str(), AT_FDCWD, index.c_str(), 0));
  levels.push_back(std::move(root));
  while (!levels.empty()) {
    TRY_ASSIGN(std::optional<Level> child, rec(walk, levels.back()));
    if (child) {
      levels.push_back(std::move(*child));
      continue;
    }
    walk.rel.resize(levels.back().parent_rel_size);
    levels.pop_back();
  }
  return std::move(walk.changes);
}

}  // namespace dorvex
