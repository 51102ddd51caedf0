#include "apply_indexchanges.h"

#include <chrono>
#include <span>
#include <vector>

#include "apply_commits.h"
#include "apply_copies.h"
#include "apply_index_writes.h"
#include "apply_plan.h"
#include "apply_target_steps.h"
#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "platform/release_behind.h"
#include "run_roots.h"
#include "target_names.h"

namespace dorvex {

namespace {

// One apply: the changes in order, their target steps going ahead, the
// index steps held for the commit points.
class Run {
 public:
  Run(ApplySideTrees& trees, TargetNames& names, ApplyCommits& commits, const ChangeList& changes,
      const CommitPoints& policy, ApplyReporter& reporter, CopiesAhead& copies)
      : trees_(trees),
        names_(names),
        commits_(commits),
        changes_(changes),
        policy_(policy),
        reporter_(reporter),
        copies_(copies),
        removal_first_([this](HeldChange& held, const IndexAccess& index) {
          remove_from_target_before_index(held, index);
        }) {
    if (trees_.target) target_sync_.emplace(*trees_.target, policy.sync_each_file);
    commits_.on_sync_failed_behind(
        [this](const IoError& error, UnsyncedDirs& dirs) { sync_failed_behind(error, dirs); });
  }

  // The error of the index step that stopped the run.
  Status apply_all() {
    reporter_.started(changes_.size());
    Status applied = apply_in_order();
    if (!applied.ok()) return stop(applied);
    reporter_.finished();
    return {};
  }

  // Where the run stops, for the index step that failed or for a reason
  // of its own (a failed sync, a moved root): no index step is begun after
  // this; from the first change whose index step was not carried out on,
  // nothing stays carried out, as the serial apply never began those. A
  // target entry made ahead is removed (a copy that replaced an older file
  // keeps the new bytes), the index entries made ahead were taken back by
  // their batch. Returns the error that stopped it, the earliest one.
  Status stop(const Status& why) {
    Status stopped = commits_.halt(why);
    size_t first_held = held_.empty() ? changes_.size() : held_.front().index;
    take_back_from(commits_.first_undone_behind().value_or(first_held));
    if (!stop_told_) reporter_.stopped();
    stop_told_ = true;
    return stopped;
  }

  // Both trees on their disks, so that a disk pulled once the program has
  // returned loses nothing: the target removals since the last commit, the
  // index steps.
  Status sync_trees() {
    trees_.released.wait();  // the blocks they freed are in the syncs too
    if (!policy_.enabled) return {};
    // After a failed sync of the target nothing more is trusted of it; the
    // index still holds what was carried out.
    if (target_sync_ && target_sync_->touched() && !target_sync_->failed())
      TRY(target_sync_->sync());
    return commits_.sync_index();
  }

 private:
  // The changes in list order, with their commit points.
  Status apply_in_order() {
    last_commit_ = std::chrono::steady_clock::now();
    for (size_t i = 0; i < changes_.size(); ++i) {
      IndexChange change = changes_[i];
      if (removals_waiting_.reach(change.path())) TRY(commit());
      if (!may_go_ahead_of_commit(commits_.committing_behind(), change, copies_.enabled(),
                                  trees_.made_target_dirs))
        TRY(commits_.finish_behind());
      TRY(go_ahead(i, change));
      TRY_ASSIGN(bool due, due_for_commit());
      if (due) TRY(commit());
    }
    TRY(commit());
    return commits_.finish_behind();
  }

  // The change's target step, or its hold; fails only with the error of a
  // commit behind that it had to wait for.
  Status go_ahead(size_t i, const IndexChange& change) {
    HeldChange held;
    held.index = i;
    if (!trees_.target) {
    } else if (reaches_index(trees_, change)) {
      held.warning =
          std::make_unique<TargetWarning>(warning_for(trees_, change, reaches_index_error()));
    } else if (is_removal(change.kind())) {
      held.removal_waits = true;
      removals_waiting_.add(change.path());
    } else if (const IoError* unsynced = unsynced_dirs_.holding(change.path())) {
      held.warning = std::make_unique<TargetWarning>(warning_for(trees_, change, *unsynced));
    } else if (change.kind() == IndexChangeKind::AddFile && copies_.enabled()) {
      TRY(copy_ahead(held, change));
    } else {
      TRY(add_here(held, change));
    }
    held_.push_back(std::move(held));
    return {};
  }

  // A directory made, or a file copied on this thread in list order.
  Status add_here(HeldChange& held, const IndexChange& change) {
    const std::string& p = change.path();
    if (may_be_temporary_name(p)) TRY(settle_copies());
    bool replaced = false;
    Status done;
    if (change.kind() == IndexChangeKind::AddFile) {
      TRY_ASSIGN(IndexAccess index, commits_.index());
      TRY_ASSIGN(done, with_space_freed([&] {
                   return copy_to_target(trees_, names_, *target_sync_, index, p, replaced);
                 }));
    } else {
      TRY_ASSIGN(done, with_space_freed(
                           [&] { return add_dir_to_target(trees_, names_, *target_sync_, p); }));
    }
    finish_target_step(held, change, done, replaced);
    return {};
  }

  // A target step made here that finds no space while removals before it
  // wait for their commit: as in the serial apply, they are carried out
  // first, and the step is tried once more once the files they freed are
  // released. Fails only with the error of that commit.
  template <class Step>
  Result<Status> with_space_freed(Step step) {
    Status done = step();
    if (!out_of_space(done) || removals_waiting_.empty()) return done;
    TRY(commit());
    trees_.released.wait();
    return step();
  }

  void finish_target_step(HeldChange& held, const IndexChange& change, const Status& done,
                          bool replaced = false) {
    held.replaced_target = replaced;
    if (done.ok()) {
      held.wrote_target = true;
      target_sync_->entries_changed(*trees_.target, change.path());
      if (change.kind() == IndexChangeKind::AddFile) held_bytes_ += change.record().Len;
    } else {
      held.warning = std::make_unique<TargetWarning>(warning_for(trees_, change, done.error()));
    }
  }

  // The copy's steps that depend on the order of the list are taken here,
  // as the serial copy takes them; the copy itself goes to a worker where
  // nothing order-dependent is left in it. A target that folds the case of
  // names, one synced file by file and a name of the temporary kind are
  // copied right here; so is a copy whose lookups fail, which then fails
  // as it would here. The copy's outcome goes to `held`; what is returned
  // is the failure of a commit behind that a copy made here waited for.
  Status copy_ahead(HeldChange& held, const IndexChange& change) {
    const std::string& p = change.path();
    Status named = names_.check_not_below_collision(p);
    if (named.ok()) named = names_.settle_copy_target(p);
    if (!named.ok()) {
      finish_target_step(held, change, source_failure_first(trees_, p, named));
      return {};
    }
    bool here = names_.target_folds() || may_be_temporary_name(p);
    if (may_be_temporary_name(p)) TRY(settle_copies());
    Result<int> source_dir = trees_.source.parent_of(p);
    Result<int> target_dir = source_dir.ok() ? trees_.target->parent_of(p) : source_dir;
    // Until a step has looked at the target, whether it syncs file by file
    // is not known: the copy that looks is made here, in its own order.
    here = here || !target_dir.ok() || !target_sync_->looked() || target_sync_->each_file();
    if (!here) {
      held.copy_job = copies_.start(trees_.source.held_parent(), trees_.target->held_parent(),
                                    base_name(p), in_made_dir(trees_, names_, p));
      if (held.copy_job) {
        held_bytes_ += change.record().Len;
        return {};
      }
      // The descriptors ran short: as the serial copy, with none in flight.
      TRY(settle_copies());
    }
    // Made here, where judging a leftover reads the index.
    TRY_ASSIGN(IndexAccess index, commits_.index());
    bool replaced = false;
    TRY_ASSIGN(Status copied, with_space_freed([&] {
                 return copy_between(trees_, names_, *target_sync_, index, p, replaced);
               }));
    if (copied.ok()) names_.created(p);
    finish_target_step(held, change, copied, replaced);
    return {};
  }

  // Takes the outcomes of the copies in flight, in list order: a copy that
  // must be made here is made now, a leftover it could not judge is judged.
  // Nothing between its start and now could have changed what it meets:
  // the index steps and removals wait for the commit, and the names that
  // copies make are left to them. Fails only with the error of a commit
  // behind, which a judgement here, reading the index, waits for.
  //
  // A copy that found no space while removals listed before it waited is
  // made again here once they are carried out, as are the ones after it
  // that found none before the space was freed.
  Status settle_copies() {
    if (!copies_.busy()) return {};
    copies_.wait();
    bool freed = false;
    for (size_t n = 0; n < held_.size(); ++n) {
      if (!held_[n].copy_job) continue;
      CopyJob& job = copies_.job(*held_[n].copy_job);
      bool again = out_of_space(job.result) && (freed || removal_waits_before(held_, n));
      if (again && removal_waits_before(held_, n)) {
        TRY(commit_before(n));
        n = 0;
        freed = true;
      }
      TRY(settle_copy(held_[n], job, again));
    }
    copies_.clear();
    return {};
  }

  // `again`: the copy is made once more, here.
  Status settle_copy(HeldChange& held, CopyJob& job, bool again) {
    bool redo = again || job.redo();
    std::optional<IndexAccess> index;
    if (redo || job.unasked.leftover_unjudged) {
      TRY_ASSIGN(IndexAccess drained, commits_.index());
      index = drained;
    }
    held.copy_job.reset();
    IndexChange change = changes_[held.index];
    const std::string& p = change.path();
    held_bytes_ -= change.record().Len;  // counted again below, if copied
    Status done = job.result;
    bool replaced = job.replaced;
    if (redo) {
      done = copy_between(trees_, names_, *target_sync_, *index, p, replaced);
    } else if (done.ok() && job.unasked.leftover_unjudged) {
      remove_leftover_in_target(trees_, names_, *index, p);
    }
    if (done.ok()) names_.created(p);
    finish_target_step(held, change, done, replaced);
    return {};
  }

  // The held changes before the n-th committed on their own, here, which
  // carries out the removals among them; the rest stay held. Waits until
  // the files they removed are released, so that their space is free.
  Status commit_before(size_t n) {
    TRY_ASSIGN(IndexAccess index, commits_.index());
    std::span<HeldChange> batch(held_.data(), n);
    Status durable = policy_.enabled ? make_target_durable(batch) : Status();
    TRY(commits_.carry_out(index, batch, removal_first_));
    if (durable.ok()) durable = take_failed_removal_sync();
    for (const HeldChange& held : batch) {
      IndexChange change = changes_[held.index];
      if (held.wrote_target && change.kind() == IndexChangeKind::AddFile)
        held_bytes_ -= change.record().Len;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    // As after a whole batch, a failed sync stops the run here.
    if (!durable.ok()) return durable;
    removals_waiting_.clear();
    for (const HeldChange& held : held_) {
      if (held.removal_waits) removals_waiting_.add(changes_[held.index].path());
    }
    last_commit_ = std::chrono::steady_clock::now();
    trees_.released.wait();
    return {};
  }

  Result<bool> due_for_commit() {
    bool has_target = trees_.target.has_value();
    if (bytes_limit_reached(policy_, has_target, held_bytes_)) TRY(settle_copies());
    return commit_due(policy_, has_target,
                      {held_.size(), held_bytes_, std::chrono::steady_clock::now() - last_commit_});
  }

  // The batch's target steps made durable, then its index steps: behind,
  // on the commits' lanes, where the next batch may go ahead meanwhile;
  // here otherwise. The index steps of the batch before come first either
  // way.
  Status commit() {
    TRY(settle_copies());
    commits_.take_sync_behind();
    if (may_commit_behind(batch_setting()) && commits_.lanes_ready()) {
      TRY(commits_.make_room_behind());
      std::optional<Result<int>> sync_fd;
      if (wrote_target(held_)) sync_fd = target_sync_->hand_over();
      commits_.commit_behind(std::move(held_), std::move(sync_fd));
      // Room for the next batch at once: grown by doubling, the old and
      // the new room would be held together beside the batch behind.
      held_ = std::vector<HeldChange>();
      held_.reserve(static_cast<size_t>(std::min<uint64_t>(policy_.max_changes, changes_.size())));
    } else {
      TRY(commit_here());
    }
    held_.clear();
    removals_waiting_.clear();
    held_bytes_ = 0;
    last_commit_ = std::chrono::steady_clock::now();
    return {};
  }

  Status commit_here() {
    TRY_ASSIGN(IndexAccess index, commits_.index());
    Status durable = policy_.enabled ? make_target_durable(held_) : Status();
    // A failed sync stops the run with its own error, after this batch.
    if (durable.ok()) TRY(check_roots_held(trees_.roots));
    TRY(commits_.carry_out(index, held_, removal_first_));
    if (durable.ok()) durable = take_failed_removal_sync();
    // The batch is carried out, with its warnings; the stop comes after it.
    if (!durable.ok()) held_.clear();
    return durable;
  }

  // Whether the target folds names is asked last, and only where the rest
  // allows a commit behind: the first ask probes the target.
  BatchSetting batch_setting() {
    BatchSetting setting;
    setting.commit_points = policy_.enabled;
    setting.has_target = trees_.target.has_value();
    setting.copies_on_workers = copies_.enabled();
    setting.removes = !removals_waiting_.empty();
    setting.target_sync_failed = target_sync_failed();
    setting.lanes_refused = commits_.lanes_refused();
    if (target_sync_) {
      setting.target_looked_at = target_sync_->looked();
      setting.sync_each_file = target_sync_->each_file();
    }
    setting.target_folds = may_commit_behind(setting) && names_.target_folds();
    return setting;
  }

  // A removal's target step, right before its index step. Where the path
  // changes kind (the next change makes it anew), the removal is made
  // durable first: else a power cut could keep the index's removal and lose
  // the target's, and every later run would meet the old kind there.
  void remove_from_target_before_index(HeldChange& held, const IndexAccess& index) {
    IndexChange change = changes_[held.index];
    Status removed = remove_from_target(trees_, names_, index, change);
    if (!removed.ok()) {
      held.warning = std::make_unique<TargetWarning>(warning_for(trees_, change, removed.error()));
      return;
    }
    target_sync_->entries_changed(*trees_.target, change.path());
    bool kind_changes =
        held.index + 1 < changes_.size() && changes_[held.index + 1].path() == change.path();
    if (policy_.enabled && kind_changes) make_removal_durable(held, change);
  }

  // The sync of a batch behind failed: what went ahead since it was handed
  // over fails below the directories it could not make durable.
  void sync_failed_behind(const IoError& error, UnsyncedDirs& dirs) {
    target_sync_->failed_elsewhere(error, false);
    if (dirs.empty()) return;
    unsynced_dirs_.merge(dirs);
    fail_steps_below_unsynced_dirs();
  }

  // The steps that went ahead below a directory whose sync failed are
  // taken back and fail as the serial apply fails them, without trying.
  void fail_steps_below_unsynced_dirs() {
    copies_.wait();
    for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
      IndexChange change = changes_[held->index];
      const IoError* unsynced = unsynced_dirs_.holding(change.path());
      if (held->removal_waits || !unsynced) continue;
      if (made_in_target(*held)) take_back_target_step(*held);
      bool counted =
          held->copy_job || (held->wrote_target && change.kind() == IndexChangeKind::AddFile);
      if (counted) held_bytes_ -= change.record().Len;
      held->copy_job.reset();
      held->wrote_target = false;
      held->warning = std::make_unique<TargetWarning>(warning_for(trees_, change, *unsynced));
    }
    // Nothing but this batch changed the target since the sync was handed over.
    target_sync_->set_touched(wrote_target(held_));
  }

  // Every target step from change `first` on that went ahead, in reverse
  // list order, so that what a directory holds goes before it. Once the
  // commits are idle.
  void take_back_from(size_t first) {
    copies_.wait();
    take_back_target_steps(held_, first);
    commits_.take_back_behind(
        [&](std::span<const HeldChange> batch) { take_back_target_steps(batch, first); });
    copies_.clear();
    held_.clear();
  }

  void take_back_target_steps(std::span<const HeldChange> batch, size_t first) {
    for (auto held = batch.rbegin(); held != batch.rend() && held->index >= first; ++held) {
      if (made_in_target(*held)) take_back_target_step(*held);
    }
  }

  void take_back_target_step(const HeldChange& held) {
    IndexChange change = changes_[held.index];
    if (change.kind() == IndexChangeKind::AddFile) {
      (void)remove_file_in(*trees_.target, change.path());
    } else if (change.kind() == IndexChangeKind::AddDir &&
               trees_.made_target_dirs.erase(change.path()) > 0) {
      (void)remove_empty_dir_in(*trees_.target, change.path());
    }
  }

  // Whether the held change made a new entry in the target.
  bool made_in_target(const HeldChange& held) {
    if (!held.copy_job) return held.wrote_target && !held.replaced_target;
    const CopyJob& job = copies_.job(*held.copy_job);
    return job.result.ok() && !job.redo() && !job.replaced;
  }

  // A removal whose sync failed may still stand on the disk: it warns with
  // the sync's error, the index keeps its entry, and the run stops once the
  // batch is carried out, as after any failed sync.
  void make_removal_durable(HeldChange& held, const IndexChange& change) {
    Status synced = target_sync_->sync();
    if (synced.ok()) return;
    held.warning = std::make_unique<TargetWarning>(warning_for(trees_, change, synced.error()));
    if (!failed_removal_sync_) failed_removal_sync_ = synced.error();
  }

  Status take_failed_removal_sync() {
    std::optional<IoError> failed = std::exchange(failed_removal_sync_, std::nullopt);
    return failed ? Status(*failed) : Status();
  }

  // A failed sync (or one of a copied file before it) stops the run once
  // its batch is carried out: every target step of the batch counts as
  // failed, and no later sync could be trusted.
  Status make_target_durable(std::span<HeldChange> batch) {
    if (!wrote_target(batch) && !target_sync_failed()) return {};
    Status synced = target_sync_->sync();
    if (!synced.ok()) fail_unsynced_steps(trees_, changes_, batch, synced.error(), unsynced_dirs_);
    return synced;
  }

  bool target_sync_failed() const { return target_sync_ && target_sync_->failed(); }

  ApplySideTrees& trees_;
  TargetNames& names_;
  ApplyCommits& commits_;
  const ChangeList& changes_;
  const CommitPoints& policy_;
  ApplyReporter& reporter_;
  CopiesAhead& copies_;
  const ApplyCommits::RemovalFirst removal_first_;
  std::optional<TargetSync> target_sync_;
  std::vector<HeldChange> held_;
  RemovalsWaiting removals_waiting_;
  UnsyncedDirs unsynced_dirs_;
  uint64_t held_bytes_ = 0;
  std::chrono::steady_clock::time_point last_commit_;
  // The sync of a run of removals failed: the run stops after the batch.
  std::optional<IoError> failed_removal_sync_;
  bool stop_told_ = false;
};

// Two: freeing blocks waits for the disk, which can take a second request
// meanwhile. None where the apply has no helpers at all.
unsigned release_threads(unsigned helpers) {
  return helpers > 0 ? 2 : 0;
}

}  // namespace

Status apply_indexchanges(const std::string& source, const std::string& index,
                          const std::optional<std::string>& target, const ChangeList& changes,
                          const ApplyOptions& options) {
  RunRoots roots = RunRoots::hold(source, index, target);
  return apply_indexchanges(roots, changes, options);
}

Status apply_indexchanges(RunRoots& roots, const ChangeList& changes, const ApplyOptions& options) {
  unsigned helpers = options.copy_workers.value_or(default_copy_workers());
  ApplySideTrees trees{roots,        Tree(roots.source),
                       std::nullopt, index_position_in_target(roots),
                       {},           ReleaseBehind(release_threads(helpers))};
  if (roots.target) trees.target.emplace(*roots.target);
  StderrReporter stderr_reporter;
  ApplyReporter& reporter = options.reporter ? *options.reporter : stderr_reporter;
  unsigned workers = roots.target ? helpers : 0;
  IndexWritesAhead index_writes(workers);
  ApplyCommits commits(trees, changes, index_writes, reporter);
  TargetNames names({[&](const std::string& p) { return trees.source.parent_of(p); },
                     [&](const std::string& p) { return commits.index_parent_of(p); },
                     [&](const std::string& p) { return trees.target->parent_of(p); },
                     [&] { return trees.target->root_dir(); }});
  CopiesAhead copies(workers);
  Run run(trees, names, commits, changes, options.commits, reporter, copies);
  Status applied = run.apply_all();
  if (roots.target) names.remove_probe_left_behind();
  // Also after a failure: what was carried out stays carried out, on disk.
  Status synced = run.sync_trees();
  return applied.ok() ? synced : applied;
}

}  // namespace dorvex
