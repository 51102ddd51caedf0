#include "apply_commits.h"

#include <utility>

#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "platform/syncs.h"
#include "run_lock.h"

namespace dorvex {

void ReportsHeld::tell(ApplyReporter& reporter) {
  for (const Told& one : told_) reporter.carried_out(one.done, one.warning.get());
  told_.clear();
}

ApplyCommits::ApplyCommits(ApplySideTrees& trees, const ChangeList& changes,
                           IndexWritesAhead& index_writes, ApplyReporter& reporter)
    : trees_(trees),
      changes_(changes),
      index_writes_(index_writes),
      reporter_(&reporter),
      index_(trees.roots.index) {}

void ApplyCommits::on_sync_failed_behind(SyncFailedBehind told) {
  apply_thread_.acting();
  on_sync_failed_behind_ = std::move(told);
}

Result<IndexAccess> ApplyCommits::index() {
  TRY(finish_behind());
  indexing_.acting();  // nothing is behind: the index is this thread's
  return IndexAccess(index_);
}

Result<int> ApplyCommits::index_parent_of(const std::string& p) {
  TRY_ASSIGN(IndexAccess index, this->index());
  return index.tree().parent_of(p);
}

bool ApplyCommits::committing_behind() const {
  apply_thread_.acting();
  return !behind_.empty();
}

Status ApplyCommits::finish_behind() {
  apply_thread_.acting();
  take_sync_behind();
  while (!behind_.empty()) TRY(finish_oldest_behind());
  return {};
}

// For the steps that went ahead since the sync was handed over: below a
// directory it could not make durable, they fail as the serial apply fails
// them.
void ApplyCommits::take_sync_behind() {
  apply_thread_.acting();
  if (behind_.empty() || behind_.back().sync_taken) return;
  Behind& newest = behind_.back();
  newest.synced.wait();
  newest.sync_taken = true;
  if (newest.sync_error) on_sync_failed_behind_(*newest.sync_error, newest.unsynced_dirs);
}

// Once a batch's index steps behind are all written, what went ahead of
// them stands as the serial apply leaves it. When one failed, the serial
// apply stopped there: the stop takes back what went ahead of it.
Status ApplyCommits::finish_oldest_behind() {
  Behind& oldest = behind_.front();
  oldest.indexed.wait();
  oldest.told.tell(*reporter_);
  if (!oldest.result.ok()) return oldest.result;
  behind_.pop_front();
  return {};
}

bool ApplyCommits::lanes_refused() const {
  apply_thread_.acting();
  return lanes_refused_;
}

bool ApplyCommits::lanes_ready() {
  apply_thread_.acting();
  if (lanes_refused_) return false;
  lanes_refused_ = !syncer_.has_threads() || !indexer_.has_threads();
  return !lanes_refused_;
}

Status ApplyCommits::make_room_behind() {
  apply_thread_.acting();
  return behind_.size() > 1 ? finish_oldest_behind() : Status();
}

void ApplyCommits::commit_behind(std::vector<HeldChange> batch,
                                 std::optional<Result<int>> sync_fd) {
  apply_thread_.acting();
  Behind& behind = behind_.emplace_back();
  behind.batch = std::move(batch);
  behind.sync_fd = std::move(sync_fd);
  syncer_.run([this, &behind] {
    syncing_.acting();
    sync_behind(behind);
  });
  indexer_.run([this, &behind] {
    indexing_.acting();
    index_behind(behind);
  });
}

// After a failed sync, the later batches' syncs are not even made: their
// index steps are never begun.
void ApplyCommits::sync_behind(Behind& behind) {
  if (behind.sync_fd && !sync_failed_behind_) {
    Status synced = behind.sync_fd->ok() ? sync_file_system(behind.sync_fd->value())
                                         : Status(behind.sync_fd->error());
    if (!synced.ok()) {
      fail_unsynced_steps(trees_, changes_, behind.batch, synced.error(), behind.unsynced_dirs);
      behind.sync_error = synced.error();
      sync_failed_behind_ = true;
    }
  }
  behind.synced.count_down();
}

// After a batch whose index steps failed, or whose sync failed, the
// serial apply has stopped: the later ones are not begun.
void ApplyCommits::index_behind(Behind& behind) {
  behind.synced.wait();
  if (!index_stopped_behind_) {
    // Each root must still be the one held before any index step.
    Status held = behind.sync_error ? Status() : check_roots_held(trees_.roots);
    behind.begun = held.ok();
    behind.result = held.ok() ? carry_out_all(behind.batch, behind.told, nullptr) : held;
    if (behind.result.ok() && behind.sync_error) behind.result = *behind.sync_error;
    index_stopped_behind_ = !behind.result.ok();
  }
  behind.indexed.count_down();
}

Status ApplyCommits::carry_out(const IndexAccess&, std::span<HeldChange> batch,
                               const RemovalFirst& removal_first) {
  apply_thread_.acting();
  indexing_.acting();  // the access shows nothing is behind
  return carry_out_all(batch, *reporter_, &removal_first);
}

// The index steps of a batch, in list order. New entries in index
// directories this run made go ahead (files on workers), since each can
// be taken back; their outcomes are taken in list order, and from a
// failed one on, what went ahead is taken back and the steps are made
// again one by one, as the serial apply makes them.
Status ApplyCommits::carry_out_all(std::span<HeldChange> batch, ApplyReporter& reporter,
                                   const RemovalFirst* removal_first) {
  size_t taken = 0;
  for (size_t n = 0; n < batch.size(); ++n) {
    if (index_step_ahead(batch[n])) continue;
    TRY(take_index_steps_ahead(batch, taken, n, reporter));
    TRY(carry_out_one(batch[n], reporter, removal_first));
    taken = n + 1;
  }
  return take_index_steps_ahead(batch, taken, batch.size(), reporter);
}

// Whether the held change's index step went ahead (one without an index
// step, which only reports, always does).
bool ApplyCommits::index_step_ahead(HeldChange& held) {
  IndexChange change = changes_[held.index];
  const std::string& p = change.path();
  switch (index_step_turn(held, p, made_index_dirs_)) {
    case IndexStepTurn::AtItsTurn:
      return false;
    case IndexStepTurn::NothingToDo:
      return true;
    case IndexStepTurn::Ahead:
      break;
  }
  index_touched_ = true;
  if (change.kind() == IndexChangeKind::AddDir) {
    held.index_done = create_dir_in(index_, p);
    if (held.index_done->ok()) made_index_dirs_.insert(p);
    return true;
  }
  Result<int> dir = index_.parent_of(p);
  if (!dir.ok()) return false;  // fails at its turn, here
  held.index_job =
      index_writes_.start(parent_path(p), dir.value(), base_name(p), change.record().save());
  return held.index_job.has_value();
}

const Status& ApplyCommits::index_outcome(const HeldChange& held) const {
  static const Status kNothingToDo;
  if (held.index_job) return index_writes_.outcome(*held.index_job);
  return held.index_done ? *held.index_done : kNothingToDo;
}

Status ApplyCommits::take_index_steps_ahead(std::span<HeldChange> batch, size_t from, size_t to,
                                            ApplyReporter& reporter) {
  if (from == to) return {};
  index_writes_.wait();
  size_t failed = from;
  for (; failed < to && index_outcome(batch[failed]).ok(); ++failed)
    reporter.carried_out(batch[failed].index + 1, batch[failed].warning.get());
  if (failed < to) take_back_index_steps(batch, failed + 1, to);
  index_writes_.clear();
  for (size_t n = failed; n < to; ++n) TRY(carry_out_one(batch[n], reporter, nullptr));
  return {};
}

// In reverse list order, so that what a directory holds goes before it.
// A write that failed may have made its file: it stands in a directory
// this run made, so it is ours to remove.
void ApplyCommits::take_back_index_steps(std::span<HeldChange> batch, size_t from, size_t to) {
  for (size_t n = to; n-- > from;) {
    if (batch[n].warning) continue;
    IndexChange change = changes_[batch[n].index];
    if (change.kind() == IndexChangeKind::AddFile) {
      if (batch[n].index_job) (void)remove_file_in(index_, change.path());
    } else if (index_outcome(batch[n]).ok() && made_index_dirs_.erase(change.path()) > 0) {
      (void)remove_empty_dir_in(index_, change.path());
    }
  }
}

// A removal first checks what the index holds at its path: one that
// fails stops the run there, with nothing of its change done.
Status ApplyCommits::carry_out_one(HeldChange& held, ApplyReporter& reporter,
                                   const RemovalFirst* removal_first) {
  IndexChange change = changes_[held.index];
  if (is_removal(change.kind())) {
    Status checked = check_index_entry_in(index_, change.path());
    if (!checked.ok()) {
      stopped_at_ = held.index;
      return checked;
    }
  }
  // Only batches committed on the apply's thread hold removals that wait.
  if (held.removal_waits) (*removal_first)(held, IndexAccess(index_));
  if (!held.warning) {
    index_touched_ = true;
    Status indexed = apply_to_index(change);
    if (!indexed.ok()) {
      stopped_at_ = held.index;
      // A root swapped under the step is what failed it.
      Status roots = check_roots_held(trees_.roots);
      return roots.ok() ? indexed : roots;
    }
    if (change.kind() == IndexChangeKind::AddDir) made_index_dirs_.insert(change.path());
  }
  reporter.carried_out(held.index + 1, held.warning.get());
  return {};
}

Status ApplyCommits::apply_to_index(const IndexChange& change) {
  const std::string& p = change.path();
  switch (change.kind()) {
    case IndexChangeKind::AddDir: {
      Status made = create_dir_in(index_, p);
      if (made.ok() && p.empty()) lock_created_index_root(trees_.roots.index);
      return made;
    }
    case IndexChangeKind::AddFile:
      return write_file_in(index_, p, change.record().save());
    case IndexChangeKind::RemoveFile:
    case IndexChangeKind::RemoveDir:
      return remove_entry_in(index_, p, &trees_.released);
  }
  return {};
}

void ApplyCommits::wait_for_lanes() {
  syncer_.wait();
  indexer_.wait();
}

Status ApplyCommits::halt(const Status& why) {
  apply_thread_.acting();
  index_stopped_behind_ = true;
  wait_for_lanes();
  Status stopped = why;
  bool earliest = true;
  for (Behind& behind : behind_) {
    behind.told.tell(*reporter_);
    if (earliest && !behind.result.ok()) {
      stopped = behind.result;
      earliest = false;
    }
  }
  return stopped;
}

std::optional<size_t> ApplyCommits::first_undone_behind() {
  apply_thread_.acting();
  indexing_.acting();  // after `halt`, the lanes are idle
  if (stopped_at_) return *stopped_at_ + 1;
  for (const Behind& behind : behind_) {
    if (!behind.begun && !behind.batch.empty()) return behind.batch.front().index;
  }
  return std::nullopt;
}

void ApplyCommits::take_back_behind(
    const std::function<void(std::span<const HeldChange>)>& take_back) {
  apply_thread_.acting();
  for (auto behind = behind_.rbegin(); behind != behind_.rend(); ++behind) take_back(behind->batch);
  behind_.clear();
}

Status ApplyCommits::sync_index() {
  indexing_.acting();  // once nothing is behind
  if (!index_touched_) return {};
  TRY_ASSIGN(int index_dir, index_.root_dir());
  TRY_ASSIGN(Fd index_root, reopen_dir_to_sync(index_dir));
  return sync_file_system(index_root.get());
}

}  // namespace dorvex
