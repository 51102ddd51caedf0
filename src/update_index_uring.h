// The queued engine: the walk ahead of itself on one thread. In walk order
// it takes each source entry's status and, for a non-directory, queues the
// open + read + close of its index file on io_uring; source directories are
// opened and listed ahead as their status shows them. The walk takes the
// results strictly in its own order, so whatever goes wrong surfaces at the
// entry whose turn it is. Memory is a fixed pool of slots, one per queued
// entry, plus a bounded number of levels opened ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/uring.h"
#include "update_index_engine.h"

namespace dorvex {

class QueuedWalkIo {
 public:
  // Nothing when io_uring cannot be set up here.
  static std::unique_ptr<QueuedWalkIo> create();
  ~QueuedWalkIo();

  // Skips the index as the walk does, so that the levels opened ahead are
  // the ones the walk enters.
  void start(const LevelRef& root, const IndexPlace& index);
  Result<struct stat> status(Level& level, size_t i);
  Result<bool> stored_equals(Level& level, size_t i, const IndexFile& fresh);
  // The level of source subdirectory i, opened ahead or now; its failure to
  // open belongs to this turn.
  Result<LevelRef> enter(Level& level, size_t i);
  void done(Level& level, size_t i);
  void leave(Level& level);
  void release_ahead();

 private:
  static constexpr unsigned kMaxSlots = 256;
  static constexpr size_t kMaxPlannedLevels = 32;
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

  // What the look-ahead keeps of a level it plans: where each entry's
  // requests are. Held by the walk (until it leaves the level) and by the
  // look-ahead's cursor (until it moves out of it).
  struct Planned {
    std::vector<int32_t> slot_of;
    uint8_t holds = 2;
  };

  // Where the look-ahead stands in one level.
  struct Cursor {
    LevelRef level;
    Planned* planned;
    size_t next;
    size_t parent_rel_size;
  };

  // A level opened ahead, in walk order, or the failure to open it.
  struct Opened {
    LevelRef level;
    std::optional<IoError> error;
  };

  QueuedWalkIo(Uring ring, DescriptorReservation slots);

  static DescriptorReservation reserve_slots();
  Planned* plan(const LevelRef& level);
  Planned* planned(const Level& level);
  void release(const Level& level, Planned* planned);
  Result<LevelRef> take_opened();
  Slot* queued_slot(Planned& planned, size_t i);
  void advance();
  bool step();
  bool is_directory(const Planned& planned, size_t i) const;
  void pass(Planned& planned, size_t i);
  bool plan_child(size_t i);
  bool queue_entry(const LevelRef& level, Planned& planned, size_t i);
  void release_if_finished(uint32_t at);
  void flush();
  bool wait_some();
  Status wait_or_fail();
  void complete(const UringCompletion& done);

  DescriptorReservation slot_descriptors_;  // one a slot, held while it walks
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  IndexPlace index_;
  std::unordered_map<const Level*, Planned> planned_;
  const Level* last_level_ = nullptr;  // the last level looked up in planned_
  Planned* last_planned_ = nullptr;
  std::vector<Cursor> cursors_;  // the look-ahead's own place in the walk
  std::string rel_;              // and its path
  std::deque<Opened> opened_;    // levels opened ahead, in walk order
  unsigned in_flight_ = 0;
  unsigned unsubmitted_ = 0;
  bool stalled_ = false;  // opening ahead ran out of descriptors
  bool forced_ = false;   // the next open is the walk's own
  bool stopped_ = false;  // a level opened ahead failed to open
  std::optional<IoError> queue_error_;
  // Last, so destroyed first: requests still in flight write into slots_
  // and read through the descriptors that the slots and levels hold.
  Uring ring_;
};

static_assert(WalkIo<QueuedWalkIo>);

}  // namespace dorvex
