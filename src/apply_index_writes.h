// The index files of a batch written on worker threads once the batch's
// target steps are durable. The apply decides which may go ahead (new files
// in index directories this run made, which can be taken back) and takes
// their outcomes in list order.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/posix_fs.h"
#include "platform/result.h"
#include "platform/worker_pool.h"

namespace dorvex {

class IndexWritesAhead {
 public:
  // `workers` 0: no write goes ahead. Threads are started at the first one.
  explicit IndexWritesAhead(unsigned workers);

  // Hands the write of `text` to `name` in `dir` to a worker; its number, or
  // nothing when it must be made on this thread (no thread, or the
  // descriptors ran short). `dir_path` names the directory, so that the
  // writes into one share one descriptor of it.
  std::optional<size_t> start(const std::string& dir_path, int dir, const char* name,
                              std::string text);

  // Waits for every write; then each outcome may be read.
  void wait();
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

  unsigned workers_;
  std::string last_dir_path_;
  std::shared_ptr<Fd> last_dir_;
  std::deque<Job> jobs_;  // stable addresses for the workers
  // Last, so that its threads are joined before the jobs they may touch go.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace dorvex
