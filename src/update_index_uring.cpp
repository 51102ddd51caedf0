#include "update_index_uring.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/paths.h"

namespace dorvex {

std::unique_ptr<QueuedWalkIo> QueuedWalkIo::create() {
  DescriptorReservation slots = reserve_slots();
  if (!slots.granted()) return nullptr;
  unsigned count = static_cast<unsigned>(slots.units());
  Result<Uring> ring = Uring::create(4 * count, count);
  if (!ring.ok()) return nullptr;
  return std::unique_ptr<QueuedWalkIo>(new QueuedWalkIo(std::move(ring).value(), std::move(slots)));
}

QueuedWalkIo::QueuedWalkIo(Uring ring, DescriptorReservation slots)
    : slot_descriptors_(std::move(slots)),
      slots_(slot_descriptors_.units()),
      ring_(std::move(ring)) {
  for (uint32_t slot = static_cast<uint32_t>(slots_.size()); slot-- > 0;) {
    free_slots_.push_back(slot);
  }
}

QueuedWalkIo::~QueuedWalkIo() {
  // The kernel still writes into the slots and reads through the levels'
  // descriptors until every request is done. Should the wait fail, the
  // ring (declared last) is closed first, which cancels what is left.
  while (in_flight_ > 0 && wait_some()) {
  }
}

// Direct descriptors count against the descriptor limit, so leave most of
// it to the walk's own directories: a quarter, and no queue for fewer than
// 16 slots.
DescriptorReservation QueuedWalkIo::reserve_slots() {
  return reserve_descriptors({.part_of = 4, .at_most = kMaxSlots, .fewest_limit = 4 * 16});
}

void QueuedWalkIo::start(const LevelRef& root, const IndexPlace& index) {
  index_ = index;
  cursors_.push_back({root, plan(root), 0, 0});
}

Result<struct stat> QueuedWalkIo::status(Level& level, size_t i) {
  Planned* queued = planned(level);
  Slot* slot = queued ? queued_slot(*queued, i) : nullptr;
  if (!slot) return entry_status(level.source.get(), level.entries[i].name);
  if (slot->status_error != 0) return IoError::from_errno(slot->status_error);
  return slot->status;
}

Result<bool> QueuedWalkIo::stored_equals(Level& level, size_t i, const IndexFile& fresh) {
  Planned* queued = planned(level);
  int32_t at = queued ? queued->slot_of[i] : kNoSlot;
  if (at < 0 || !slots_[at].read_queued) {
    return stored_record_equals(level.index, level.entries[i].name, fresh);
  }
  Slot& slot = slots_[at];
  while (slot.pending > 0) TRY(wait_or_fail());
  // In the chain the open's result decides: a read cancelled after an open
  // that found nothing is that open's failure.
  if (failed_for_the_queue(slot.open_result)) {
    return stored_record_equals(level.index, level.entries[i].name, fresh);
  }
  if (slot.open_result < 0) {
    IoError error = IoError::from_errno(-slot.open_result);
    if (out_of_descriptors(error)) return error;
    return false;
  }
  // A read that would have waited (data not in memory yet, a pipe) or
  // failed, or a full buffer that may not be all of it: read the whole
  // file directly.
  if (slot.read_result < 0 || static_cast<size_t>(slot.read_result) == sizeof slot.record) {
    return stored_record_equals(level.index, level.entries[i].name, fresh);
  }
  std::string_view text(slot.record, static_cast<size_t>(slot.read_result));
  return read_record_equals(IndexFile::from_bytes(text), fresh);
}

void QueuedWalkIo::done(Level& level, size_t i) {
  Planned* queued = planned(level);
  int32_t at = queued ? queued->slot_of[i] : kNoSlot;
  if (at < 0) return;
  slots_[at].consumed = true;
  release_if_finished(static_cast<uint32_t>(at));
}

Result<LevelRef> QueuedWalkIo::enter(Level& level, size_t i) {
  Planned* queued = planned(level);
  if (!queued || queued->slot_of[i] == kSyncSlot) return open_child(level, level.entries[i]);
  for (;;) {
    advance();
    if (!opened_.empty()) return take_opened();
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

void QueuedWalkIo::leave(Level& level) {
  if (Planned* queued = planned(level)) release(level, queued);
}

// Every request done first: they read through the levels' descriptors.
// Should the queue fail meanwhile, what is left is cancelled as the ring
// goes with the engine.
void QueuedWalkIo::release_ahead() {
  while (in_flight_ > 0 && wait_some()) {
  }
  stopped_ = true;
  cursors_.clear();
  opened_.clear();
  planned_.clear();
  last_level_ = nullptr;
  free_slots_.clear();
  for (uint32_t slot = static_cast<uint32_t>(slots_.size()); slot-- > 0;) {
    slots_[slot].level.reset();
    if (slots_[slot].pending == 0) free_slots_.push_back(slot);
  }
}

QueuedWalkIo::Planned* QueuedWalkIo::plan(const LevelRef& level) {
  Planned& planned = planned_[level.get()];
  planned.slot_of.assign(level->entries.size(), kNoSlot);
  return &planned;
}

QueuedWalkIo::Planned* QueuedWalkIo::planned(const Level& level) {
  if (last_level_ != &level) {
    auto it = planned_.find(&level);
    last_level_ = &level;
    last_planned_ = it == planned_.end() ? nullptr : &it->second;
  }
  return last_planned_;
}

// Once neither the walk nor the cursor is in the level, the requests still
// in flight for it need only their slots.
void QueuedWalkIo::release(const Level& level, Planned* planned) {
  if (--planned->holds > 0) return;
  planned_.erase(&level);
  if (last_level_ == &level) last_level_ = nullptr;
}

Result<LevelRef> QueuedWalkIo::take_opened() {
  Opened next = std::move(opened_.front());
  opened_.pop_front();
  if (next.error) return *next.error;
  return std::move(next.level);
}

// The slot of entry i, or nothing when the walk must take it directly.
QueuedWalkIo::Slot* QueuedWalkIo::queued_slot(Planned& planned, size_t i) {
  for (;;) {
    int32_t at = planned.slot_of[i];
    if (at >= 0) return &slots_[at];
    if (at == kSyncSlot) return nullptr;
    advance();
    at = planned.slot_of[i];
    if (at >= 0) return &slots_[at];
    // The look-ahead stands at this very entry, its pool taken by requests
    // that are still to finish.
    if (in_flight_ == 0 || !wait_some()) {
      planned.slot_of[i] = kSyncSlot;
      return nullptr;
    }
  }
}

// Queues entries in walk order as far as the pool allows.
void QueuedWalkIo::advance() {
  while (!stopped_ && !stalled_ && !cursors_.empty() && step()) {
  }
  if (unsubmitted_ >= kSubmitBatch) flush();
}

// Moves the look-ahead one entry on; false when it must wait.
bool QueuedWalkIo::step() {
  Cursor& cursor = cursors_.back();
  Planned& planned = *cursor.planned;
  if (cursor.next == cursor.level->entries.size()) {
    rel_.resize(cursor.parent_rel_size);
    release(*cursor.level, cursor.planned);
    cursors_.pop_back();
    return true;
  }
  size_t i = cursor.next;
  if (planned.slot_of[i] == kNoSlot && !queue_entry(cursor.level, planned, i)) return false;
  if (is_directory(planned, i)) return plan_child(i);
  pass(planned, i);
  return true;
}

bool QueuedWalkIo::is_directory(const Planned& planned, size_t i) const {
  int32_t at = planned.slot_of[i];
  if (at < 0) return false;  // taken directly: so is the level below
  const Slot& slot = slots_[at];
  return slot.status_error == 0 && S_ISDIR(slot.status.st_mode);
}

void QueuedWalkIo::pass(Planned& planned, size_t i) {
  int32_t at = planned.slot_of[i];
  cursors_.back().next = i + 1;
  if (at < 0) return;
  slots_[at].passed = true;
  release_if_finished(static_cast<uint32_t>(at));
}

// Opens source directory i of the current level ahead of the walk and moves
// into it.
bool QueuedWalkIo::plan_child(size_t i) {
  if (opened_.size() >= kMaxPlannedLevels) return false;
  Cursor& cursor = cursors_.back();
  Planned& planned = *cursor.planned;
  Level& level = *cursor.level;
  DirEntry entry = level.entries[i];
  size_t parent_rel_size = rel_.size();
  append_component(rel_, entry.name_view());
  if (index_.skips(rel_, slots_[planned.slot_of[i]].status)) {  // the walk does not enter it
    rel_.resize(parent_rel_size);
    pass(planned, i);
    return true;
  }
  Result<LevelRef> child = open_child(level, entry);
  if (!child.ok() && out_of_descriptors(child.error()) && !forced_) {
    rel_.resize(parent_rel_size);
    stalled_ = true;
    return false;
  }
  forced_ = false;
  pass(planned, i);
  if (!child.ok()) {
    // The walk fails here when it gets here; nothing beyond matters.
    opened_.push_back({LevelRef(), child.error()});
    rel_.resize(parent_rel_size);
    stopped_ = true;
    return false;
  }
  LevelRef opened = std::move(child).value();
  Planned* below = plan(opened);
  opened_.push_back({opened, std::nullopt});
  cursors_.push_back({std::move(opened), below, 0, parent_rel_size});
  return true;
}

// Takes entry i's status now, in walk order, and queues the read of its
// index file when it is no directory. The status is not queued: a statx on
// io_uring always goes to a kernel worker, which costs more than the
// overlap gains, warm or cold.
bool QueuedWalkIo::queue_entry(const LevelRef& level, Planned& planned, size_t i) {
  if (free_slots_.empty()) return false;
  if (ring_.space() < 3) flush();
  uint32_t at = free_slots_.back();
  free_slots_.pop_back();
  Slot& slot = slots_[at];
  slot.level = level;
  slot.entry = i;
  slot.open_result = slot.read_result = kPending;
  slot.consumed = slot.passed = false;
  Result<struct stat> status = entry_status(level->source.get(), level->entries[i].name);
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
  planned.slot_of[i] = static_cast<int32_t>(at);
  return true;
}

// A slot is free again once the walk and the cursor are past its entry and
// its requests are done; neither looks at the entry's slot again.
void QueuedWalkIo::release_if_finished(uint32_t at) {
  Slot& slot = slots_[at];
  if (!slot.consumed || !slot.passed || slot.pending > 0) return;
  slot.level.reset();
  free_slots_.push_back(at);
}

void QueuedWalkIo::flush() {
  if (unsubmitted_ == 0) return;
  // A failed submission leaves the entries queued; the next wait tries again.
  if (ring_.submit(false).ok()) unsubmitted_ = 0;
}

// Waits for at least one request and takes every finished one; false when
// nothing is in flight or the queue failed.
bool QueuedWalkIo::wait_some() {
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

Status QueuedWalkIo::wait_or_fail() {
  if (wait_some()) return {};
  return queue_error_ ? *queue_error_ : IoError::from_errno(EIO);
}

void QueuedWalkIo::complete(const UringCompletion& done) {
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

}  // namespace dorvex
