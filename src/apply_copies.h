// The file copies of a batch, made on worker threads ahead of its commit
// point while the apply goes on down the list. The apply decides what may
// go ahead; here a copy is only carried out and its outcome kept until the
// apply takes it, in list order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/descriptor_budget.h"
#include "platform/executor.h"
#include "platform/posix_fs.h"
#include "platform/result.h"
#include "platform/temp_copy.h"

namespace dorvex {

// One copy handed to a worker: the source and target directories (shared
// with the trees, which keep only their last directory open, so each is
// closed by whoever lets it go last) and the name in both.
struct CopyJob {
  std::shared_ptr<const Fd> source_dir;
  std::shared_ptr<const Fd> target_dir;
  std::string name;
  // The target directory was made by this run (CopyOptions::fresh_dir).
  bool fresh_dir = false;
  // Written by the worker; read once the jobs are done.
  Status result;
  UnaskedCopy unasked;
  // The copy in place took the place of an entry (a link always counts so).
  bool replaced = true;
  bool out_of_descriptors = false;

  // The copy must be made again on the apply's thread, at its turn: it
  // stopped where only that thread can judge a name, or ran out of
  // descriptors, which the apply alone would not have.
  bool redo() const { return unasked.stopped || out_of_descriptors; }
};

class CopiesAhead {
 public:
  // `workers` 0, or too few descriptors in `budget`: no copy goes ahead.
  // Threads are started at the first copy.
  explicit CopiesAhead(unsigned workers, DescriptorBudget& budget = DescriptorBudget::of_process());

  // Whether copies may go ahead at all.
  bool enabled() const { return jobs_.may_use_threads(); }
  bool busy() const { return !jobs_.empty(); }

  // Hands a copy of `name` between the two directories to a worker; its
  // job's number, or nothing when it must be made on this thread (no
  // thread could be started, or the descriptors ran short: then the jobs in
  // flight must be taken first).
  std::optional<size_t> start(std::shared_ptr<const Fd> source_dir,
                              std::shared_ptr<const Fd> target_dir, const char* name,
                              bool fresh_dir);

  // Waits for every job; then each may be read.
  void wait() { jobs_.wait(); }
  CopyJob& job(size_t number) { return jobs_[number]; }
  // After every job was taken.
  void clear() { jobs_.clear(); }

 private:
  DescriptorReservation descriptors_;  // a unit a job in flight
  JobsInOrder<CopyJob> jobs_;
};

// How many workers copy by default: the cores, up to four. Measured on a
// local ext4 disk: large files gain up to eight, but small ones lose there,
// the workers contending for the same directories and journal.
unsigned default_copy_workers();

}  // namespace dorvex
