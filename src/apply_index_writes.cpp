#include "apply_index_writes.h"

#include "apply_copies.h"
#include "platform/write_file.h"

namespace dorvex {

namespace {

// Each write in flight holds two descriptors, the directory and the file;
// these few leave the copies and the apply theirs.
constexpr size_t kMostInFlight = 16;

}  // namespace

IndexWritesAhead::IndexWritesAhead(unsigned workers)
    : workers_(descriptors_allow_workers() ? workers : 0) {}

std::shared_ptr<Fd> IndexWritesAhead::own_dir(const std::string& dir_path, int dir) {
  if (last_dir_ && last_dir_path_ == dir_path) return last_dir_;
  Result<Fd> own = duplicate_fd(dir);
  if (!own.ok()) return nullptr;
  last_dir_ = std::make_shared<Fd>(std::move(own).value());
  last_dir_path_ = dir_path;
  return last_dir_;
}

std::optional<size_t> IndexWritesAhead::start(const std::string& dir_path, int dir,
                                              const char* name, std::string text) {
  if (workers_ == 0) return std::nullopt;
  if (!pool_) {
    pool_ = WorkerPool::start(workers_);
    if (!pool_) {
      workers_ = 0;
      return std::nullopt;
    }
  }
  pool_->wait_until_at_most(kMostInFlight - 1);
  std::shared_ptr<Fd> own = own_dir(dir_path, dir);
  if (!own) return std::nullopt;
  size_t number = jobs_.size();
  Job& job = jobs_.emplace_back();
  job.dir = std::move(own);
  job.name = name;
  job.text = std::move(text);
  pool_->submit([&job] {
    job.outcome = write_file_at(job.dir->get(), job.name.c_str(), job.text);
    job.dir.reset();
  });
  return number;
}

void IndexWritesAhead::wait() {
  if (pool_) pool_->wait_for_all();
}

void IndexWritesAhead::clear() {
  jobs_.clear();
  last_dir_.reset();
}

}  // namespace dorvex
