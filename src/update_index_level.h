// One directory level of the diff walk (SOURCE/rel beside INDEX/rel), the
// index view of its index directory, and the file-system steps every engine
// takes the same way: opening a level, the status an entry is recorded by,
// and the comparison with a stored record.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "indexfile.h"
#include "platform/descriptor_budget.h"
#include "platform/posix_fs.h"
#include "platform/result.h"

namespace dorvex {

// Stands for "no descriptor": INDEX/rel is not even searchable.
constexpr int kNoFd = -1;

// A walk that goes on past an exhausted descriptor table would report every
// file below as changed; it must stop instead.
inline bool out_of_descriptors(const IoError& error) {
  return error.code() == EMFILE || error.code() == ENFILE;
}

// What the index held under a name. Special is anything but a regular file
// or a directory (a link, a named pipe, a socket, a device): it holds no
// record and is never read, so a link is not followed and a pipe cannot
// block; the apply puts a record file in its place.
enum class Held : uint8_t { Nothing, File, Dir, Special };

inline bool is_non_directory(Held held) {
  return held == Held::File || held == Held::Special;
}

// The entries of one index directory by name, each with its kind. The walk
// takes out every name the source also has, so what is left at the end has
// vanished from the source. Open addressing over the listing's own storage:
// no allocation per name. Only `take` changes it: the kinds can be looked
// at from other threads meanwhile.
class IndexView {
 public:
  // Fills the view from the listing of `dir_fd`; a failing read ends the
  // listing silently, a failing status of an entry of unknown kind fails.
  static Result<IndexView> read(int dir_fd);

  Held take(std::string_view name);

  // What `name` holds, taken or not, leaving the view as it is.
  Held peek(std::string_view name) const;

  // Calls on_left(entry, held) for every entry not taken, in listing order,
  // until one fails; returns that failure.
  template <class OnLeft>
  Status for_each_left(OnLeft&& on_left) const {
    for (size_t i = 0; i < kinds_.size(); ++i) {
      if (!taken_[i]) TRY(on_left(listing_[i], kinds_[i]));
    }
    return {};
  }

 private:
  std::optional<size_t> find(std::string_view name) const;
  size_t free_slot(std::string_view name) const;

  DirListing listing_;
  std::vector<Held> kinds_;
  std::vector<bool> taken_;
  std::vector<uint32_t> slots_;  // listing index + 1; 0 marks a free slot
};

// One directory level being compared: SOURCE/rel and INDEX/rel. What the
// engines keep about a level while they work on it stays with the engines;
// this is what every engine fills in the same way.
struct Level {
  Fd source;
  Fd index;                     // listed or only searchable (O_PATH); invalid when neither
  bool index_unlisted = false;  // AddDir(rel) is due
  DirListing entries;
  IndexView view;
  size_t next = 0;             // the next source entry to examine
  size_t parent_rel_size = 0;  // rel's length without this level's name
  std::atomic<uint32_t> refs = 0;

  // What the descriptors were while they are closed, for a deep walk to hold
  // only so many: the directories reopened must be the same.
  struct Closed {
    dev_t source_dev;
    ino_t source_ino;
    dev_t index_dev = 0;
    ino_t index_ino = 0;
    bool index_open = false;
    int index_flags = 0;
  };
  std::optional<Closed> closed;
};

// A counted reference to a heap level, shared by the walk's stack and
// whatever an engine holds ahead of it (possibly on other threads). Not a
// shared_ptr: its control block is released through a virtual call, and the
// walk also runs where no descriptor is left, where sanitizers then cannot
// check a virtual call's target. The count lives in the level.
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
    if (level_ && level_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete level_;
    level_ = nullptr;
  }
  Level& operator*() const { return *level_; }
  Level* operator->() const { return level_; }
  Level* get() const { return level_; }
  explicit operator bool() const { return level_ != nullptr; }

 private:
  explicit LevelRef(Level* level) : level_(level) {
    if (level_) level_->refs.fetch_add(1, std::memory_order_relaxed);
  }

  Level* level_ = nullptr;
};

// Opens INDEX/rel and reads its view. When it cannot be listed, AddDir(rel)
// is due and the view stays empty, but an O_PATH descriptor still serves to
// read the index files below a directory that is searchable only.
Status open_index(Level& level, int parent, const char* name, int extra_flags);

// Opens and lists SOURCE/rel.
Status open_source(Level& level, int parent, const char* name, int extra_flags);

// Below the roots, directories are opened relative to their parent's fd
// without following a link: a link where an index directory belongs cannot
// be listed, like a file standing there.
Result<LevelRef> open_child(const Level& parent, const DirEntry& entry);

// How many levels below the root a walk holds open at most, as the
// descriptor limit allows: two descriptors each.
DescriptorReservation levels_held_open();

// Closes the level's descriptors, noting which directories they were.
Status close_level(Level& level);

// Reopens the closed `level`, the parent of `child` (open): through ".."
// from the child's descriptors, or down from `ancestor` through `path`
// (the names from it to the level) where the child has no index
// directory. Each must be the directory it was.
Status reopen_level(Level& level, const Level& child, const Level& ancestor,
                    const std::vector<const char*>& index_path);

// The status a source entry is recorded by (recorded_status_at): its own,
// or for a link backed up as the file it reaches, that file's. Only links
// pay the extra look; a link is never a directory either way.
Result<struct stat> entry_status(int dir_fd, const char* name);

// Whether a stored record read from an index file equals `fresh`; a file
// that cannot be read, or what a crash left of a record, does not. A file
// that is no record at all fails with kNotIndexRecords: this is not an
// index, and a run would write over and delete what it holds.
Result<bool> read_record_equals(const Result<IndexFileRead>& stored, const IndexFile& fresh);
// The same, for a file that could be read.
Result<bool> stored_read_equals(const IndexFileRead& stored, const IndexFile& fresh);

// Whether the index file `name` holds `fresh`, as `read_record_equals`
// tells; running out of descriptors stops the walk too.
Result<bool> stored_record_equals(const Fd& index_dir, const char* name, const IndexFile& fresh);

// Before an index entry of this kind is listed for removal: a file must hold
// a record or what a crash left of one (one bounded read); a directory is
// checked by the apply, before its removal, and an entry of another kind
// holds no record.
Status check_listed_removal(const Fd& index_dir, const char* name, Held held);

}  // namespace dorvex
