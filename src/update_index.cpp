#include "update_index.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "indexfile.h"
#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "platform/term_output.h"
#include "platform/uring.h"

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
  std::string_view rest = path;
  while (std::optional<std::string_view> part = next_component(rest)) parts.push_back(*part);
  return parts;
}

// A walk that goes on past an exhausted descriptor table would report every
// file below as changed; it must stop instead.
bool out_of_descriptors(const IoError& error) {
  return error.code() == EMFILE || error.code() == ENFILE;
}

// What the index held under a name. Special is anything but a regular file
// or a directory (a link, a named pipe, a socket, a device): it holds no
// record and is never read, so a link is not followed and a pipe cannot
// block; the apply puts a record file in its place.
enum class Held : uint8_t { Nothing, File, Dir, Special };

bool is_non_directory(Held held) {
  return held == Held::File || held == Held::Special;
}

Held held_as(uint8_t type) {
  if (type == DT_DIR) return Held::Dir;
  return type == DT_REG ? Held::File : Held::Special;
}

Result<Held> kind_of(int dir_fd, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return held_as(entry.type);
  TRY_ASSIGN(struct stat st, stat_at(dir_fd, entry.name, AT_SYMLINK_NOFOLLOW));
  return held_as(IFTODT(st.st_mode));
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
      TRY_ASSIGN(Held held, kind_of(dir_fd, view.listing_[i]));
      view.flags_[i] = held == Held::Dir ? kDir : held == Held::Special ? kSpecial : 0;
      view.slots_[view.free_slot(view.listing_[i].name_view())] = static_cast<uint32_t>(i + 1);
    }
    return view;
  }

  Held take(std::string_view name) {
    std::optional<size_t> i = find(name);
    if (!i) return Held::Nothing;
    flags_[*i] |= kTaken;
    return held_at(*i);
  }

  // What `name` holds, leaving it in the view.
  Held peek(std::string_view name) const {
    std::optional<size_t> i = find(name);
    return i ? held_at(*i) : Held::Nothing;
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
  static constexpr uint8_t kSpecial = 4;

  // The listing index of `name` while it is not taken.
  std::optional<size_t> find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    size_t mask = slots_.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(name)&mask; slots_[slot] != 0;
         slot = (slot + 1) & mask) {
      size_t i = slots_[slot] - 1;
      if (!(flags_[i] & kTaken) && listing_[i].name_view() == name) return i;
    }
    return std::nullopt;
  }

  Held held_at(size_t i) const {
    if (flags_[i] & kDir) return Held::Dir;
    return (flags_[i] & kSpecial) ? Held::Special : Held::File;
  }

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

// One directory level being compared: SOURCE/rel and INDEX/rel. Held
// through shared references: the walk's stack, the look-ahead and the
// requests in flight on its descriptors each keep it open.
struct Level {
  Fd source;
  Fd index;                     // listed or only searchable (O_PATH); invalid when neither
  bool index_unlisted = false;  // AddDir(rel) is due
  DirListing entries;
  IndexView view;
  size_t next = 0;             // the next source entry to examine
  size_t parent_rel_size = 0;  // rel's length without this level's name
  // Whether the look-ahead queues this level's requests, and where each
  // entry's are.
  bool queued = false;
  std::vector<int32_t> slot_of;
  uint32_t refs = 0;
};

// A counted reference to a heap level. Not a shared_ptr: its control block
// is released through a virtual call, and the walk also runs where no
// descriptor is left, where sanitizers then cannot check a virtual call's
// target. The count lives in the level: one allocation, no atomics.
class LevelRef {
 public:
  LevelRef() = default;
  static LevelRef make() { return LevelRef(new Level); }
  LevelRef(const LevelRef& other) : LevelRef(other.level_) {}
  LevelRef(LevelRef&& other) noexcept : level_(std::exchange(other.level_, nullptr)) {}
  LevelRef& operator=(LevelRef other) noexcept {
    std::swap(level_, other.level_);
    return *this;
  }
  ~LevelRef() { reset(); }

  void reset() {
    if (level_ && --level_->refs == 0) delete level_;
    level_ = nullptr;
  }
  Level& operator*() const { return *level_; }
  Level* operator->() const { return level_; }
  explicit operator bool() const { return level_ != nullptr; }

 private:
  explicit LevelRef(Level* level) : level_(level) {
    if (level_) ++level_->refs;
  }

  Level* level_ = nullptr;
};

// Where the index lies inside the source: by the paths as written, and by
// the identity of the index root, so that the same directory named another
// way (a link, absolute against relative) is never walked as source files.
struct IndexPlace {
  std::optional<std::string> position;
  std::optional<std::pair<dev_t, ino_t>> root;  // the index root directory, when it exists

  // Whether the source directory at `rel`, of status `st`, is the index.
  // Only directories are entered, so rel meets the position exactly before
  // it could go below it.
  bool is_index(std::string_view rel, const struct stat& st) const {
    if (position && rel == *position) return true;
    return root && root->first == st.st_dev && root->second == st.st_ino;
  }
};

// The index root as its path leads, links followed like the open of the root.
IndexPlace locate_index(const std::string& source, const std::string& index) {
  IndexPlace place{index_position(source, index), std::nullopt};
  if (place.position && place.position->empty()) return place;
  Result<struct stat> st = stat_at(AT_FDCWD, index.c_str(), 0);
  if (st.ok() && S_ISDIR(st.value().st_mode))
    place.root.emplace(st.value().st_dev, st.value().st_ino);
  return place;
}

// What stays the same for the whole walk, the list it builds, the path of
// the level at hand and the count its watcher is told.
struct Walk {
  IndexPlace index;
  ChangeList changes;
  std::string rel;
  bool index_noted = false;
  WalkProgress* progress = nullptr;
  uint64_t compared = 0;

  // One more source entry whose status was taken, by the walk or ahead of it.
  void count_compared() {
    ++compared;
    if (progress) progress->update(compared, changes.size());
  }

  // Said once: a directory bound in twice is still the one index.
  void note_index_skipped() {
    if (std::exchange(index_noted, true)) return;
    err_stream().write(kIndexInsideSource);
    err_stream().flush();
  }
};

// Opens INDEX/rel and reads its view. When it cannot be listed, AddDir(rel)
// is due and the view stays empty, but an O_PATH descriptor still serves to
// read the index files below a directory that is searchable only.
Status open_index(Level& level, int parent, const char* name, int extra_flags) {
  if (parent != kNoFd) {
    Result<Fd> listed = open_at(parent, name, O_RDONLY | O_DIRECTORY | extra_flags);
    if (listed.ok()) {
      TRY_ASSIGN(level.view, IndexView::read(listed.value().get()));
      level.index = std::move(listed).value();
      return {};
    }
    if (out_of_descriptors(listed.error())) return listed.error();
  }
  level.index_unlisted = true;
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

Result<LevelRef> open_level(int source_parent, const char* source_name, int index_parent,
                            const char* index_name, int extra_flags) {
  LevelRef level = LevelRef::make();
  TRY(open_index(*level, index_parent, index_name, extra_flags));
  TRY(open_source(*level, source_parent, source_name, extra_flags));
  return level;
}

// Below the roots, directories are opened relative to their parent's fd
// without following a link: a link where an index directory belongs cannot
// be listed, like a file standing there.
Result<LevelRef> open_child(const Level& parent, const DirEntry& entry) {
  int index_parent = parent.index.valid() ? parent.index.get() : kNoFd;
  return open_level(parent.source.get(), entry.name, index_parent, entry.name, O_NOFOLLOW);
}

Result<struct stat> status_now(const Level& level, size_t i, Walk& walk) {
  Result<struct stat> st = stat_at(level.source.get(), level.entries[i].name, AT_SYMLINK_NOFOLLOW);
  walk.count_compared();
  return st;
}

// Whether a stored record read from an index file equals `fresh`; text that
// is not a valid record does not.
bool read_record_equals(const Result<IndexFileRead>& stored, const IndexFile& fresh) {
  if (!stored.ok()) return false;
  const IndexFile* record = std::get_if<IndexFile>(&stored.value());
  return record && *record == fresh;
}

// Whether the index file `name` holds `fresh`. Failing to read or parse it
// means no; running out of descriptors stops the walk instead.
Result<bool> stored_record_equals(const Fd& index_dir, const char* name, const IndexFile& fresh) {
  if (!index_dir.valid()) return false;
  Result<IndexFileRead> stored = IndexFile::from_path_at(index_dir.get(), name);
  if (!stored.ok() && out_of_descriptors(stored.error())) return stored.error();
  return read_record_equals(stored, fresh);
}

// The walk ahead of itself: in walk order it takes each source entry's
// status and, for a non-directory, queues the open + read + close of its
// index file on io_uring; source directories are opened and listed ahead as
// their status shows them. The walk takes the results strictly in its own
// order, so whatever goes wrong surfaces at the entry whose turn it is.
// Memory is a fixed pool of slots, one per queued entry, plus a bounded
// number of levels opened ahead.
class Lookahead {
 public:
  static constexpr unsigned kMaxSlots = 256;
  static constexpr size_t kMaxPlannedLevels = 32;

  // Nothing when io_uring cannot be set up here.
  static std::unique_ptr<Lookahead> create() {
    unsigned slots = slot_count();
    if (slots == 0) return nullptr;
    Result<Uring> ring = Uring::create(4 * slots, slots);
    if (!ring.ok()) return nullptr;
    return std::unique_ptr<Lookahead>(new Lookahead(std::move(ring).value(), slots));
  }

  ~Lookahead() {
    // The kernel still writes into the slots and reads through the levels'
    // descriptors until every request is done. Should the wait fail, the
    // ring (declared last) is closed first, which cancels what is left.
    while (in_flight_ > 0 && wait_some()) {
    }
  }

  // Skips the index as the walk does, so that the levels opened ahead are
  // the ones the walk enters.
  void start(const LevelRef& root, Walk& walk) {
    walk_ = &walk;
    index_ = walk.index;
    plan(root);
    cursors_.push_back({root, 0, 0});
  }

  Result<struct stat> status(Level& level, size_t i) {
    Slot* slot = queued_slot(level, i);
    if (!slot) return status_now(level, i, *walk_);
    if (slot->status_error != 0) return IoError::from_errno(slot->status_error);
    return slot->status;
  }

  Result<bool> stored_equals(Level& level, size_t i, const IndexFile& fresh) {
    int32_t at = level.slot_of[i];
    if (at < 0 || !slots_[at].read_queued) {
      return stored_record_equals(level.index, level.entries[i].name, fresh);
    }
    Slot& slot = slots_[at];
    while (slot.pending > 0) TRY(wait_or_fail());
    if (slot.open_result < 0) {
      IoError error = IoError::from_errno(-slot.open_result);
      if (out_of_descriptors(error)) return error;
      return false;
    }
    if (slot.read_result < 0) return false;
    // A full buffer may not be all of it: read the whole file directly.
    if (static_cast<size_t>(slot.read_result) == sizeof slot.record) {
      return stored_record_equals(level.index, level.entries[i].name, fresh);
    }
    std::string_view text(slot.record, static_cast<size_t>(slot.read_result));
    return read_record_equals(IndexFile::from_bytes(text), fresh);
  }

  // The walk is through with entry i.
  void done(Level& level, size_t i) {
    int32_t at = level.slot_of[i];
    if (at < 0) return;
    slots_[at].consumed = true;
    release_if_finished(static_cast<uint32_t>(at));
  }

  // The level of source subdirectory i, opened ahead or now; its failure to
  // open belongs to this turn.
  Result<LevelRef> enter(Level& level, size_t i) {
    if (level.slot_of[i] == kSyncSlot) return open_child(level, level.entries[i]);
    for (;;) {
      advance();
      if (!planned_.empty()) return take_planned();
      if (stalled_) {
        // Opening ahead ran out of descriptors; now that the walk is here,
        // holding no more than it would alone, the open counts.
        stalled_ = false;
        forced_ = true;
        continue;
      }
      if (in_flight_ == 0) return open_child(level, level.entries[i]);
      TRY(wait_or_fail());
    }
  }

 private:
  static constexpr int32_t kNoSlot = -1;
  static constexpr int32_t kSyncSlot = -2;  // the walk took this entry directly
  static constexpr int32_t kPending = INT32_MIN;
  static constexpr unsigned kSubmitBatch = 32;

  struct Slot {
    struct stat status;
    int status_error = 0;
    LevelRef level;  // keeps its descriptors open while requests use them
    size_t entry = 0;
    int32_t open_result = kPending;
    int32_t read_result = kPending;
    uint8_t pending = 0;
    bool read_queued = false;
    bool consumed = false;
    bool passed = false;
    char record[256];  // a stored record fits; a longer one is read directly
  };

  // Where the look-ahead stands in one level.
  struct Cursor {
    LevelRef level;
    size_t next;
    size_t parent_rel_size;
  };

  struct Planned {
    LevelRef level;
    std::optional<IoError> error;
  };

  Lookahead(Uring ring, unsigned slots) : slots_(slots), ring_(std::move(ring)) {
    for (uint32_t slot = slots; slot-- > 0;) free_slots_.push_back(slot);
  }

  // Direct descriptors count against the descriptor limit, so leave most of
  // it to the walk's own directories.
  static unsigned slot_count() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t share = limit.rlim_cur / 4;
    if (share < 16) return 0;
    return static_cast<unsigned>(std::min<rlim_t>(share, kMaxSlots));
  }

  static void plan(const LevelRef& level) {
    level->queued = true;
    level->slot_of.assign(level->entries.size(), kNoSlot);
  }

  Result<LevelRef> take_planned() {
    Planned next = std::move(planned_.front());
    planned_.pop_front();
    if (next.error) return *next.error;
    return std::move(next.level);
  }

  // The slot of entry i, or nothing when the walk must take it directly.
  Slot* queued_slot(Level& level, size_t i) {
    for (;;) {
      int32_t at = level.slot_of[i];
      if (at >= 0) return &slots_[at];
      if (at == kSyncSlot) return nullptr;
      advance();
      at = level.slot_of[i];
      if (at >= 0) return &slots_[at];
      // The look-ahead stands at this very entry, its pool taken by
      // requests that are still to finish.
      if (in_flight_ == 0 || !wait_some()) {
        level.slot_of[i] = kSyncSlot;
        return nullptr;
      }
    }
  }

  // Queues entries in walk order as far as the pool allows.
  void advance() {
    while (!stopped_ && !stalled_ && !cursors_.empty() && step()) {
    }
    if (unsubmitted_ >= kSubmitBatch) flush();
  }

  // Moves the look-ahead one entry on; false when it must wait.
  bool step() {
    Cursor& cursor = cursors_.back();
    Level& level = *cursor.level;
    if (cursor.next == level.entries.size()) {
      rel_.resize(cursor.parent_rel_size);
      cursors_.pop_back();
      return true;
    }
    size_t i = cursor.next;
    if (level.slot_of[i] == kNoSlot && !queue_entry(cursor.level, i)) return false;
    if (is_directory(level, i)) return plan_child(i);
    pass(level, i);
    return true;
  }

  bool is_directory(const Level& level, size_t i) const {
    int32_t at = level.slot_of[i];
    if (at < 0) return false;  // taken directly: so is the level below
    const Slot& slot = slots_[at];
    return slot.status_error == 0 && S_ISDIR(slot.status.st_mode);
  }

  void pass(Level& level, size_t i) {
    int32_t at = level.slot_of[i];
    cursors_.back().next = i + 1;
    if (at < 0) return;
    slots_[at].passed = true;
    release_if_finished(static_cast<uint32_t>(at));
  }

  // Opens source directory i of the current level ahead of the walk and
  // moves into it.
  bool plan_child(size_t i) {
    if (planned_.size() >= kMaxPlannedLevels) return false;
    Level& level = *cursors_.back().level;
    DirEntry entry = level.entries[i];
    size_t parent_rel_size = rel_.size();
    append_component(rel_, entry.name_view());
    if (index_.is_index(rel_, slots_[level.slot_of[i]].status)) {  // the walk does not enter it
      rel_.resize(parent_rel_size);
      pass(level, i);
      return true;
    }
    Result<LevelRef> child = open_child(level, entry);
    if (!child.ok() && out_of_descriptors(child.error()) && !forced_) {
      rel_.resize(parent_rel_size);
      stalled_ = true;
      return false;
    }
    forced_ = false;
    pass(level, i);
    if (!child.ok()) {
      // The walk fails here when it gets here; nothing beyond matters.
      planned_.push_back({LevelRef(), child.error()});
      rel_.resize(parent_rel_size);
      stopped_ = true;
      return false;
    }
    LevelRef opened = std::move(child).value();
    plan(opened);
    planned_.push_back({opened, std::nullopt});
    cursors_.push_back({std::move(opened), 0, parent_rel_size});
    return true;
  }

  // Takes entry i's status now, in walk order, and queues the read of its
  // index file when it is no directory. The status is not queued: a statx
  // on io_uring always goes to a kernel worker, which costs more than the
  // overlap gains, warm or cold.
  bool queue_entry(const LevelRef& level, size_t i) {
    if (free_slots_.empty()) return false;
    if (ring_.space() < 3) flush();
    uint32_t at = free_slots_.back();
    free_slots_.pop_back();
    Slot& slot = slots_[at];
    slot.level = level;
    slot.entry = i;
    slot.open_result = slot.read_result = kPending;
    slot.consumed = slot.passed = false;
    Result<struct stat> status = status_now(*level, i, *walk_);
    slot.status_error = status.ok() ? 0 : status.error().code();
    if (status.ok()) slot.status = status.value();
    slot.read_queued = status.ok() && !S_ISDIR(slot.status.st_mode) && level->index.valid() &&
                       level->view.peek(level->entries[i].name_view()) != Held::Special;
    slot.pending = 0;
    if (slot.read_queued) {
      // Direct descriptors take no O_CLOEXEC; they never reach a child.
      ring_.open_read_close(level->index.get(), level->entries[i].name, kIndexFileOpenFlags, at,
                            slot.record, sizeof slot.record, static_cast<uint64_t>(at) * 4);
      slot.pending = 3;
      in_flight_ += 3;
      unsubmitted_ += 3;
    }
    level->slot_of[i] = static_cast<int32_t>(at);
    return true;
  }

  void release_if_finished(uint32_t at) {
    Slot& slot = slots_[at];
    if (!slot.consumed || !slot.passed || slot.pending > 0) return;
    slot.level->slot_of[slot.entry] = kNoSlot;
    slot.level.reset();
    free_slots_.push_back(at);
  }

  void flush() {
    if (unsubmitted_ == 0) return;
    // A failed submission leaves the entries queued; the next wait tries again.
    if (ring_.submit(false).ok()) unsubmitted_ = 0;
  }

  // Waits for at least one request and takes every finished one; false when
  // nothing is in flight or the queue failed.
  bool wait_some() {
    if (in_flight_ == 0) return false;
    Status submitted = ring_.submit(true);
    if (!submitted.ok()) {
      queue_error_ = submitted.error();
      return false;
    }
    unsubmitted_ = 0;
    UringCompletion done[128];
    for (size_t n; (n = ring_.reap(done, std::size(done))) > 0;) {
      for (size_t k = 0; k < n; ++k) complete(done[k]);
    }
    return true;
  }

  Status wait_or_fail() {
    if (wait_some()) return {};
    return queue_error_ ? *queue_error_ : IoError::from_errno(EIO);
  }

  void complete(const UringCompletion& done) {
    uint32_t at = static_cast<uint32_t>(done.tag / 4);
    Slot& slot = slots_[at];
    switch (done.tag % 4) {
      case 0:
        slot.open_result = done.result;
        break;
      case 1:
        slot.read_result = done.result;
        break;
      default:  // the close: nothing to learn
        break;
    }
    --slot.pending;
    --in_flight_;
    release_if_finished(at);
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  Walk* walk_ = nullptr;
  IndexPlace index_;
  std::vector<Cursor> cursors_;  // the look-ahead's own place in the walk
  std::string rel_;              // and its path
  std::deque<Planned> planned_;  // levels opened ahead, in walk order
  unsigned in_flight_ = 0;
  unsigned unsubmitted_ = 0;
  bool stalled_ = false;  // opening ahead ran out of descriptors
  bool forced_ = false;   // the next open is the walk's own
  bool stopped_ = false;  // a planned level failed to open
  std::optional<IoError> queue_error_;
  // Last, so destroyed first: requests still in flight write into slots_
  // and read through the descriptors that the slots and levels hold.
  Uring ring_;
};

// Where the walk gets its facts: directly, or from the look-ahead for the
// levels it queued.
struct WalkIo {
  Lookahead* ahead = nullptr;
  Walk* walk = nullptr;

  bool queued(const Level& level) const { return ahead && level.queued; }

  Result<struct stat> status(Level& level, size_t i) {
    if (queued(level)) return ahead->status(level, i);
    return status_now(level, i, *walk);
  }

  Result<bool> stored_equals(Level& level, size_t i, const IndexFile& fresh) {
    if (queued(level)) return ahead->stored_equals(level, i, fresh);
    return stored_record_equals(level.index, level.entries[i].name, fresh);
  }

  void done(Level& level, size_t i) {
    if (queued(level)) ahead->done(level, i);
  }

  Result<LevelRef> enter(Level& level, size_t i) {
    if (queued(level)) return ahead->enter(level, i);
    return open_child(level, level.entries[i]);
  }
};

// The status a non-directory is recorded by: its own, except that a link to
// a regular file is recorded by that file, which is what a copy of it holds,
// so a change behind the link is a change. Only links pay the extra status.
struct stat recorded_status(const Level& level, size_t i, const struct stat& own) {
  if (!S_ISLNK(own.st_mode)) return own;
  Result<struct stat> followed = stat_at(level.source.get(), level.entries[i].name, 0);
  if (followed.ok() && S_ISREG(followed.value().st_mode)) return followed.value();
  return own;
}

// A source non-directory: the removal of an index directory in its place,
// then AddFile unless the stored record equals the fresh one.
Status compare_file(Walk& walk, WalkIo& io, Level& level, size_t i, const struct stat& st,
                    Held held) {
  std::string_view name = level.entries[i].name_view();
  if (held == Held::Dir) walk.changes.push_back(IndexChange::RemoveDir(child_path(walk.rel, name)));
  IndexFile fresh = IndexFile::new_from_metadata(recorded_status(level, i, st));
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
Result<LevelRef> enter(Walk& walk, WalkIo& io, Level& parent, size_t i, const struct stat& st) {
  size_t parent_rel_size = walk.rel.size();
  append_component(walk.rel, parent.entries[i].name_view());
  if (walk.index.is_index(walk.rel, st)) {
    walk.note_index_skipped();
    walk.rel.resize(parent_rel_size);
    return LevelRef();
  }
  TRY_ASSIGN(LevelRef child, io.enter(parent, i));
  child->parent_rel_size = parent_rel_size;
  if (child->index_unlisted) walk.changes.push_back(IndexChange::AddDir(walk.rel));
  return child;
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
Result<LevelRef> rec(Walk& walk, WalkIo& io, Level& level) {
  while (level.next < level.entries.size()) {
    size_t i = level.next++;
    Result<struct stat> st = io.status(level, i);
    if (!st.ok()) return st.error();
    Held held = level.view.take(level.entries[i].name_view());
    if (!S_ISDIR(st.value().st_mode)) {
      TRY(compare_file(walk, io, level, i, st.value(), held));
      continue;
    }
    io.done(level, i);
    if (is_non_directory(held)) {
      walk.changes.push_back(
          IndexChange::RemoveFile(child_path(walk.rel, level.entries[i].name_view())));
    }
    TRY_ASSIGN(LevelRef child, enter(walk, io, level, i, st.value()));
    if (child) return child;
  }
  if (level.entries.read_error()) return *level.entries.read_error();
  append_vanished(walk, level);
  return LevelRef();
}

Status walk_tree(Walk& walk, WalkIo& io, LevelRef root) {
  if (root->index_unlisted) walk.changes.push_back(IndexChange::AddDir(walk.rel));
  std::vector<LevelRef> levels;
  levels.push_back(std::move(root));
  while (!levels.empty()) {
    TRY_ASSIGN(LevelRef child, rec(walk, io, *levels.back()));
    if (child) {
      levels.push_back(std::move(child));
      continue;
    }
    walk.rel.resize(levels.back()->parent_rel_size);
    levels.pop_back();
  }
  return {};
}

// Whether the directory `dir` of status `st` lies below the directory of
// identity `ancestor`, following its parents up to "/". A parent that cannot
// be reached ends the search: nothing is known then.
bool lies_below(int dir, struct stat st, std::pair<dev_t, ino_t> ancestor) {
  Fd parent;
  for (int at = dir;;) {
    Result<Fd> up = open_at(at, "..", O_PATH | O_DIRECTORY);
    if (!up.ok()) return false;
    Result<struct stat> up_st = stat_at(up.value().get(), "", AT_EMPTY_PATH);
    if (!up_st.ok()) return false;
    const struct stat& next = up_st.value();
    if (next.st_dev == st.st_dev && next.st_ino == st.st_ino) return false;  // reached "/"
    if (next.st_dev == ancestor.first && next.st_ino == ancestor.second) return true;
    parent = std::move(up).value();
    at = parent.get();
    st = next;
  }
}

// The root level, or nothing when the source root is the index itself;
// then not even the index is listed. A source inside the index is refused:
// the index root lists the way down to the source as an entry the source
// root lacks, so the run would remove the source itself.
Result<LevelRef> open_root(Walk& walk, const std::string& source, const std::string& index) {
  LevelRef root = LevelRef::make();
  TRY_ASSIGN(root->source, open_at(AT_FDCWD, source.c_str(), O_RDONLY | O_DIRECTORY));
  TRY_ASSIGN(struct stat st, stat_at(root->source.get(), "", AT_EMPTY_PATH));
  if (walk.index.is_index(walk.rel, st)) {
    walk.note_index_skipped();
    return LevelRef();
  }
  if (walk.index.root && lies_below(root->source.get(), st, *walk.index.root)) {
    return IoError::message("the source lies inside the index");
  }
  TRY(open_index(*root, AT_FDCWD, index.c_str(), 0));
  root->entries = read_dir(root->source.get());
  return root;
}

Result<ChangeList> walk_with(Lookahead* ahead, const std::string& source, const std::string& index,
                             WalkProgress* progress) {
  raise_fd_limit();
  Walk walk{locate_index(source, index), {}, {}};
  walk.progress = progress;
  // Named the same way: nothing is opened at all.
  if (walk.index.position && walk.index.position->empty()) {
    walk.note_index_skipped();
    return ChangeList{};
  }
  TRY_ASSIGN(LevelRef root, open_root(walk, source, index));
  if (!root) return ChangeList{};
  WalkIo io{ahead, &walk};
  if (ahead) ahead->start(root, walk);
  TRY(walk_tree(walk, io, std::move(root)));
  return std::move(walk.changes);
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
    append_component(position, index_parts[i]);
  }
  return position;
}

std::optional<Result<ChangeList>> perform_index_diff_with(WalkEngine engine,
                                                          const std::string& source,
                                                          const std::string& index,
                                                          WalkProgress* progress) {
  if (engine == WalkEngine::Sync) return walk_with(nullptr, source, index, progress);
  // Set up before anything is read or printed, so that without io_uring
  // the synchronous walk starts from scratch.
  raise_fd_limit();
  std::unique_ptr<Lookahead> ahead = Lookahead::create();
  if (!ahead) return std::nullopt;
  return walk_with(ahead.get(), source, index, progress);
}

Result<ChangeList> perform_index_diff(const std::string& source, const std::string& index,
                                      WalkProgress* progress) {
  std::optional<Result<ChangeList>> queued =
      perform_index_diff_with(WalkEngine::Queued, source, index, progress);
  if (queued) return std::move(*queued);
  return *perform_index_diff_with(WalkEngine::Sync, source, index, progress);
}

}  // namespace dorvex
