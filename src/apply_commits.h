// The apply's commit pipeline: at a commit point a batch's target steps are
// made durable, then its index steps are carried out in list order. Behind,
// on a syncer and an indexer thread while the next batch goes ahead, or on
// the apply's thread. It alone holds the index tree, and reaching it waits
// for every commit behind, so nothing reads the index while it is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "apply_index_writes.h"
#include "apply_plan.h"
#include "apply_report.h"
#include "apply_target_steps.h"
#include "indexchanges.h"
#include "platform/executor.h"
#include "platform/result.h"
#include "platform/rooted_tree.h"
#include "platform/thread_safety.h"

namespace dorvex {

// What a commit behind reports of its changes, kept by the indexer until the
// apply's thread takes the batch and tells it: standard error is written
// from one thread only, in list order.
class ReportsHeld final : public ApplyReporter {
 public:
  void started(uint64_t) override {}
  void carried_out(uint64_t done, const TargetWarning* warning) override {
    told_.push_back({done, warning ? std::make_unique<TargetWarning>(*warning) : nullptr});
  }
  void stopped() override {}
  void finished() override {}

  // Each once.
  void tell(ApplyReporter& reporter);

 private:
  struct Told {
    uint64_t done;
    std::unique_ptr<TargetWarning> warning;
  };
  std::vector<Told> told_;
};

class ApplyCommits {
 public:
  // A target removal, carried out right before its own index step.
  using RemovalFirst = std::function<void(HeldChange&, const IndexAccess&)>;
  // Told on the apply's thread when the sync of a batch behind failed:
  // what went ahead below the directories it could not make durable fails.
  using SyncFailedBehind = std::function<void(const IoError&, UnsyncedDirs&)>;

  ApplyCommits(ApplySideTrees& trees, const ChangeList& changes, IndexWritesAhead& index_writes,
               ApplyReporter& reporter);
  // Before the first batch is handed over.
  void on_sync_failed_behind(SyncFailedBehind told);

  // The one way to the index tree: first every commit behind is finished.
  // Fails with the error of one that failed.
  Result<IndexAccess> index();
  // For the case guard's look-ups in the index.
  Result<int> index_parent_of(const std::string& p);

  // Whether a batch is being committed behind.
  bool committing_behind() const;
  // Waits for every commit behind; the error of one that failed.
  Status finish_behind();
  // The outcome of the newest sync behind, once: a failure is told to the
  // steps that went ahead since it was handed over.
  void take_sync_behind();

  // Whether the syncer and the indexer run: started at the first batch
  // handed over; when they cannot be, never again.
  bool lanes_ready();
  bool lanes_refused() const;
  // One batch's index steps behind at most: before another is handed over,
  // the oldest of two is finished. Fails with its error.
  Status make_room_behind();
  // Hands a batch over: the syncer makes its target steps durable (through
  // `sync_fd`; none when it wrote nothing to the target), then the indexer
  // carries out its index steps, after those of the batch before.
  void commit_behind(std::vector<HeldChange> batch, std::optional<Result<int>> sync_fd);

  // A batch's index steps here, on the apply's thread, once nothing is
  // behind; the removals among them call `removal_first` first.
  Status carry_out(const IndexAccess& index, std::span<HeldChange> batch,
                   const RemovalFirst& removal_first);

  // No index step is begun after this; waits for the lanes, tells what was
  // carried out behind, and returns the earliest error: that of a batch
  // behind that failed, else `why`.
  Status halt(const Status& why);
  // After `halt`: the first change whose index step was not carried out,
  // where the commits know it: after the one that failed, or the first of
  // the batches behind not begun.
  std::optional<size_t> first_undone_behind();
  // After `halt`: every held change of the batches behind, the newest
  // first, each in reverse list order; then they are let go.
  void take_back_behind(const std::function<void(std::span<const HeldChange>)>& take_back);

  // The index on its disk, when the run changed it. Once nothing is behind.
  Status sync_index();

 private:
  // A batch handed to the lanes. The syncer writes its warnings, its
  // unsynced directories and `sync_error` before `synced`; the indexer its
  // warnings, `begun`, `result` and `told` before `indexed`. Each is read on
  // the apply's thread only once it waited for that latch.
  struct Behind {
    std::vector<HeldChange> batch;
    std::optional<Result<int>> sync_fd;
    UnsyncedDirs unsynced_dirs;
    std::optional<IoError> sync_error;
    std::latch synced{1};
    std::latch indexed{1};
    bool sync_taken = false;
    bool begun = false;
    Status result;
    ReportsHeld told;
  };

  Status finish_oldest_behind() REQUIRES(apply_thread_);
  void wait_for_lanes() REQUIRES(apply_thread_);
  void sync_behind(Behind& behind) REQUIRES(syncing_);
  void index_behind(Behind& behind) REQUIRES(indexing_);

  Status carry_out_all(std::span<HeldChange> batch, ApplyReporter& reporter,
                       const RemovalFirst* removal_first) REQUIRES(indexing_);
  bool index_step_ahead(HeldChange& held) REQUIRES(indexing_);
  const Status& index_outcome(const HeldChange& held) const REQUIRES(indexing_);
  Status take_index_steps_ahead(std::span<HeldChange> batch, size_t from, size_t to,
                                ApplyReporter& reporter) REQUIRES(indexing_);
  void take_back_index_steps(std::span<HeldChange> batch, size_t from, size_t to)
      REQUIRES(indexing_);
  Status carry_out_one(HeldChange& held, ApplyReporter& reporter, const RemovalFirst* removal_first)
      REQUIRES(indexing_);
  Status apply_to_index(const IndexChange& change) REQUIRES(indexing_);

  // The thread that runs the list; and whichever thread carries out the
  // index steps: the indexer while a batch is behind, the apply's thread
  // once none is; and the syncer.
  ThreadRole apply_thread_;
  ThreadRole indexing_;
  ThreadRole syncing_;

  ApplySideTrees& trees_;
  const ChangeList& changes_;
  IndexWritesAhead& index_writes_ GUARDED_BY(indexing_);
  ApplyReporter* const reporter_ PT_GUARDED_BY(apply_thread_);
  SyncFailedBehind on_sync_failed_behind_ GUARDED_BY(apply_thread_);

  Tree index_ GUARDED_BY(indexing_);
  // The index directories this run made: what is written in them is new,
  // so it can be taken back.
  std::unordered_set<std::string> made_index_dirs_ GUARDED_BY(indexing_);
  bool index_touched_ GUARDED_BY(indexing_) = false;
  // The change whose index step failed.
  std::optional<size_t> stopped_at_ GUARDED_BY(indexing_);

  // The batches handed to the lanes, the oldest first: at most two.
  std::deque<Behind> behind_ GUARDED_BY(apply_thread_);
  bool lanes_refused_ GUARDED_BY(apply_thread_) = false;
  // Set by the indexer when an index step failed, by the apply's thread
  // when it stops: no later batch is begun.
  std::atomic<bool> index_stopped_behind_ = false;
  bool sync_failed_behind_ GUARDED_BY(syncing_) = false;
  // Last, so that their threads are joined before what their tasks touch goes.
  // One thread each, never more batches than `behind_` holds.
  Executor syncer_ GUARDED_BY(apply_thread_){1, 2};
  Executor indexer_ GUARDED_BY(apply_thread_){1, 2};
};

}  // namespace dorvex
