// The index files of a batch written on worker threads once the batch's
// target steps are durable. The apply decides which may go ahead (new files
// in index directories this run made, which can be taken back) and takes
// their outcomes in list order.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/descriptor_budget.h"
#include "platform/executor.h"
#include "platform/posix_fs.h"
#include "platform/result.h"

namespace dorvex {

class IndexWritesAhead {
 public:
  // `workers` 0, or too few descriptors in `budget`: no write goes ahead.
  // Threads are started at the first one.
  explicit IndexWritesAhead(unsigned workers,
                            DescriptorBudget& budget = DescriptorBudget::of_process());

  // Hands the write of `text` to `name` in `dir` to a worker; its number, or
  // nothing when it must be made on this thread (no thread, or the
  // descriptors ran short). `dir_path` names the directory, so that the
  // writes into one share one descriptor of it.
  std::optional<size_t> start(const std::string& dir_path, int dir, const char* name,
                              std::string text);

  // Waits for every write; then each outcome may be read.
  void wait() { jobs_.wait(); }
  const Status& outcome(size_t number) const { return jobs_[number].outcome; }
  // After every outcome was taken; the directory may be gone after that.
  void clear();

 private:
  // The directory's own descriptor: the index tree keeps only its last
  // directory open.
  std::shared_ptr<Fd> own_dir(const std::string& dir_path, int dir);

  struct Job {
    std::shared_ptr<Fd> dir;
    std::string name;
    std::string text;
    Status outcome;
  };

  static void run(Job& job);

  DescriptorReservation descriptors_;  // a unit a write in flight
  std::string last_dir_path_;
  std::shared_ptr<Fd> last_dir_;
  JobsInOrder<Job> jobs_;
};

}  // namespace dorvex
