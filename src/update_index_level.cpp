/*
 * Does the file-system work for one level of the walk: it hashes an index directory's listing by
 * name, opens the source and index directories as a pair, and compares stored records with fresh
 * ones. A child level is opened through its parent's descriptors, index first, then source. A
 * level may be closed to save descriptors; close_level notes the identity of its directories, and
 * reopen_level needs that note to prove it has found the same ones again.
 */
#include "update_index_level.h"

#include <dirent.h>

#include <bit>
#include <functional>

#include "platform/dir_stack.h"
#include "source_links.h"

namespace dorvex {

namespace {

Held held_as(uint8_t type) {
  if (type == DT_DIR) return Held::Dir;
  return type == DT_REG ? Held::File : Held::Special;
}

Result<Held> kind_of(int dir_fd, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return held_as(entry.type);
  // Some file systems list no type, so the entry's own status decides; a link is not followed and
  // counts as Special.
  TRY_ASSIGN(struct stat st, stat_at(dir_fd, entry.name, AT_SYMLINK_NOFOLLOW));
  return held_as(IFTODT(st.st_mode));
}

}  // namespace

Result<IndexView> IndexView::read(int dir_fd) {
  IndexView view;
  view.listing_ = read_dir(dir_fd);
  size_t count = view.listing_.size();
  view.kinds_.resize(count);
  view.taken_.resize(count);
  // A power of two lets a mask stand in for the modulo, and more than half the slots stay free, so
  // every probe ends at a free one. Three entries give bit_ceil(7) = 8 slots; an empty directory
  // gives one free slot.
  view.slots_.assign(std::bit_ceil(2 * count + 1), 0);
  for (size_t i = 0; i < count; ++i) {
    TRY_ASSIGN(view.kinds_[i], kind_of(dir_fd, view.listing_[i]));
    view.slots_[view.free_slot(view.listing_[i].name_view())] = static_cast<uint32_t>(i + 1);
  }
  return view;
}

// Names in one listing are unique, so the first match is the one.
std::optional<size_t> IndexView::find(std::string_view name) const {
  // A view that was never read has no slots at all; the mask would wrap round and the probe would
  // read past the empty vector.
  if (slots_.empty()) return std::nullopt;
  size_t mask = slots_.size() - 1;
  for (size_t slot = std::hash<std::string_view>{}(name)&mask; slots_[slot] != 0;
       slot = (slot + 1) & mask) {
    size_t i = slots_[slot] - 1;
    if (listing_[i].name_view() == name) return i;
  }
  return std::nullopt;
}

Held IndexView::take(std::string_view name) {
  std::optional<size_t> i = find(name);
  // A name taken before answers Nothing, though peek still reports its kind.
  if (!i || taken_[*i]) return Held::Nothing;
  taken_[*i] = true;
  return kinds_[*i];
}

Held IndexView::peek(std::string_view name) const {
  std::optional<size_t> i = find(name);
  return i ? kinds_[*i] : Held::Nothing;
}

size_t IndexView::free_slot(std::string_view name) const {
  size_t mask = slots_.size() - 1;
  size_t slot = std::hash<std::string_view>{}(name)&mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  return slot;
}

Status open_index(Level& level, int parent, const char* name, int extra_flags) {
  if (parent != kNoFd) {
    Result<Fd> listed = open_at(parent, name, O_RDONLY | O_DIRECTORY | extra_flags);
    if (listed.ok()) {
      TRY_ASSIGN(level.view, IndexView::read(listed.value().get()));
      level.index = std::move(listed).value();
      return {};
    }
    // Any other failure, such as a missing directory, a file in its place or no read permission,
    // only means the index cannot be listed here, and the walk goes on.
    if (out_of_descriptors(listed.error())) return listed.error();
  }
  level.index_unlisted = true;
  // Without an index descriptor above there is nothing to open, so the whole subtree below such a
  // level is unlisted as well.
  if (parent == kNoFd) return {};
  // O_PATH needs no read permission on the directory itself, so index files in it can still be
  // opened by name.
  Result<Fd> searchable = open_at(parent, name, O_PATH | O_DIRECTORY | extra_flags);
  if (searchable.ok()) {
    level.index = std::move(searchable).value();
  } else if (out_of_descriptors(searchable.error())) {
    return searchable.error();
  }
  return {};
}

Status open_source(Level& level, int parent, const char* name, int extra_flags) {
  // Unlike the index, a source directory that cannot be opened fails the level.
  TRY_ASSIGN(level.source, open_at(parent, name, O_RDONLY | O_DIRECTORY | extra_flags));
  level.entries = read_dir(level.source.get());
  return {};
}

Result<LevelRef> open_child(const Level& parent, const DirEntry& entry) {
  LevelRef level = LevelRef::make();
  int index_parent = parent.index.valid() ? parent.index.get() : kNoFd;
  TRY(open_index(*level, index_parent, entry.name, O_NOFOLLOW));
  TRY(open_source(*level, parent.source.get(), entry.name, O_NOFOLLOW));
  return level;
}

DescriptorReservation levels_held_open() {
  return reserve_descriptors({.part_of = 4, .each = 2, .at_least = 2, .at_most = 256});
}

Status close_level(Level& level) {
  // With an empty name and AT_EMPTY_PATH the descriptor itself is examined. Both identities are
  // taken before either descriptor is reset, so a failure here leaves the level open.
  TRY_ASSIGN(struct stat source, stat_at(level.source.get(), "", AT_EMPTY_PATH));
  Level::Closed closed{source.st_dev, source.st_ino};
  if (level.index.valid()) {
    TRY_ASSIGN(struct stat index, stat_at(level.index.get(), "", AT_EMPTY_PATH));
    closed.index_dev = index.st_dev;
    closed.index_ino = index.st_ino;
    closed.index_open = true;
    int flags = ::fcntl(level.index.get(), F_GETFL);
    // A directory that was only searchable must be reopened that way, as O_RDONLY could be
    // refused. A failed fcntl gives -1, which has every bit set, hence the sign test before the
    // O_PATH one.
    closed.index_flags = (flags >= 0 && (flags & O_PATH)) ? O_PATH : O_RDONLY;
  }
  level.closed = closed;
  level.source.reset();
  level.index.reset();
  return {};
}

namespace {

Result<Fd> reopen_as(int dir, const char* name, int flags, dev_t dev, ino_t ino,
                     std::string_view moved) {
  TRY_ASSIGN(Fd fd, open_at(dir, name, flags | O_DIRECTORY | O_NOFOLLOW));
  TRY_ASSIGN(struct stat st, stat_at(fd.get(), "", AT_EMPTY_PATH));
  // The check is made on the descriptor just opened, so what was compared is exactly what gets
  // returned.
  if (st.st_dev != dev || st.st_ino != ino) return IoError::message(std::string(moved));
  return fd;
}

constexpr std::string_view kSourceMoved = "the source was moved or mounted over during the run";
constexpr std::string_view kIndexMoved = "the index was moved or mounted over during the run";

// Down from `ancestor`'s index directory through `path`; only the last
// step's directory is known, the others are checked as the walk opens them.
Result<Fd> reopen_index_down(const Level& ancestor, const std::vector<const char*>& path,
                             const Level::Closed& closed) {
  if (!ancestor.index.valid() || path.empty()) return IoError::message(std::string(kIndexMoved));
  Fd at;
  int dir = ancestor.index.get();
  // For a path a, b, c this opens a and b, and reopen_as opens c. Each step is opened from the one
  // before, which `at` keeps open until the next replaces it. A single name skips the loop.
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    TRY_ASSIGN(at, open_at(dir, path[k], O_PATH | O_DIRECTORY | O_NOFOLLOW));
    dir = at.get();
  }
  return reopen_as(dir, path.back(), closed.index_flags, closed.index_dev, closed.index_ino,
                   kIndexMoved);
}

}  // namespace

Status reopen_level(Level& level, const Level& child, const Level& ancestor,
                    const std::vector<const char*>& index_path) {
  // The level must have been through close_level, and the child's source must be open.
  const Level::Closed& closed = *level.closed;
  TRY_ASSIGN(level.source, reopen_as(child.source.get(), "..", O_RDONLY, closed.source_dev,
                                     closed.source_ino, kSourceMoved));
  if (closed.index_open) {
    if (child.index.valid()) {
      TRY_ASSIGN(level.index, reopen_as(child.index.get(), "..", closed.index_flags,
                                        closed.index_dev, closed.index_ino, kIndexMoved));
    } else {
      TRY_ASSIGN(level.index, reopen_index_down(ancestor, index_path, closed));
    }
  }
  // Dropped last, so a failed reopening keeps the identities noted.
  level.closed.reset();
  return {};
}

Result<struct stat> entry_status(int dir_fd, const char* name) {
  return recorded_status_at(dir_fd, name);
}

Result<bool> read_record_equals(const Result<IndexFileRead>& stored, const IndexFile& fresh) {
  if (!stored.ok()) return false;
  return stored_read_equals(stored.value(), fresh);
}

Result<bool> stored_read_equals(const IndexFileRead& stored, const IndexFile& fresh) {
  if (std::holds_alternative<NotIndexRecord>(stored))
    return IoError::message(std::string(kNotIndexRecords));
  // What a crash left of a record is another alternative of the variant, so the pointer is null
  // and the answer is false.
  const IndexFile* record = std::get_if<IndexFile>(&stored);
  return record && *record == fresh;
}

Result<bool> stored_record_equals(const Fd& index_dir, const char* name, const IndexFile& fresh) {
  if (!index_dir.valid()) return false;
  Result<IndexFileRead> stored = IndexFile::from_path_at(index_dir.get(), name);
  // Must come before read_record_equals, which takes every failed read for a difference and would
  // report the file as changed.
  if (!stored.ok() && out_of_descriptors(stored.error())) return stored.error();
  return read_record_equals(stored, fresh);
}

Status check_listed_removal(const Fd& index_dir, const char* name, Held held) {
  if (held != Held::File || !index_dir.valid()) return {};
  return check_index_entry_at(index_dir.get(), name);
}

}  // namespace dorvex
