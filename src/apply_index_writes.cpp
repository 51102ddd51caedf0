#include "apply_index_writes.h"

#include "platform/write_file.h"

namespace dorvex {

namespace {

// Each write in flight holds two descriptors, the directory and the file;
// these few leave the copies and the apply theirs.
constexpr DescriptorShare kIndexWritesShare = {
    .each = 2, .at_most = 16, .fewest_limit = kFewestDescriptorsForHelpers};

}  // namespace

IndexWritesAhead::IndexWritesAhead(unsigned workers, DescriptorBudget& budget)
    : descriptors_(workers > 0 ? budget.reserve(kIndexWritesShare) : DescriptorReservation()),
      jobs_(descriptors_.granted() ? workers : 0, descriptors_.units()) {}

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
  // Where no thread can be had, every write is made on the apply's thread.
  if (!jobs_.has_threads()) return std::nullopt;
  std::shared_ptr<Fd> own = own_dir(dir_path, dir);
  if (!own) return std::nullopt;
  return jobs_.submit({std::move(own), name, std::move(text), {}}, run);
}

void IndexWritesAhead::run(Job& job) {
  job.outcome = write_file_at(job.dir->get(), job.name.c_str(), job.text);
  job.dir.reset();
}

void IndexWritesAhead::clear() {
  jobs_.clear();
  last_dir_.reset();
}

}  // namespace dorvex
