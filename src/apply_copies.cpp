#include "apply_copies.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "source_links.h"
#include "target_names.h"

namespace dorvex {

namespace {

constexpr rlim_t kFewestDescriptors = 256;
// Left to the apply's own thread: its tree caches, an index file, syncs.
constexpr rlim_t kKeptForTheApply = 128;
// A job in flight holds at most four: two directories, source and copy.
constexpr rlim_t kDescriptorsPerJob = 4;

rlim_t descriptor_limit() {
  struct rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

bool out_of_descriptors(int code) {
  return code == EMFILE || code == ENFILE;
}

void run_copy(CopyJob& job) {
  Result<BackupSource> from = open_backup_source_at(job.source_dir->get(), job.name.c_str());
  job.result = from.ok()
                   ? said_of_name(job.name, Made::Copy,
                                  back_up_to_at_unasked(
                                      from.value(), job.target_dir->get(), job.name.c_str(),
                                      job.unasked, {false, job.fresh_dir, nullptr, &job.replaced}))
                   : Status(from.error());
  job.out_of_descriptors = !job.result.ok() && out_of_descriptors(job.result.error().code());
  job.source_dir.reset();
  job.target_dir.reset();
}

}  // namespace

bool descriptors_allow_workers() {
  return descriptor_limit() >= kFewestDescriptors;
}

unsigned default_copy_workers() {
  return std::min(available_cores(), 4u);
}

CopiesAhead::CopiesAhead(unsigned workers) : workers_(workers) {
  if (!descriptors_allow_workers()) {
    workers_ = 0;
    return;
  }
  rlim_t limit = descriptor_limit();
  rlim_t by_descriptors = (limit - kKeptForTheApply) / kDescriptorsPerJob;
  most_in_flight_ = static_cast<size_t>(std::min<rlim_t>(by_descriptors, 4 * rlim_t{workers_}));
}

std::optional<size_t> CopiesAhead::start(std::shared_ptr<const Fd> source_dir,
                                         std::shared_ptr<const Fd> target_dir, const char* name,
                                         bool fresh_dir) {
  if (!enabled()) return std::nullopt;
  if (!pool_) {
    pool_ = WorkerPool::start(workers_);
    if (!pool_) {
      workers_ = 0;  // no thread to be had: every copy on the apply's thread
      return std::nullopt;
    }
  }
  pool_->wait_until_at_most(most_in_flight_ - 1);
  if (!source_dir || !target_dir) return std::nullopt;
  size_t number = jobs_.size();
  CopyJob& job = jobs_.emplace_back();
  job.source_dir = std::move(source_dir);
  job.target_dir = std::move(target_dir);
  job.name = name;
  job.fresh_dir = fresh_dir;
  pool_->submit([&job] { run_copy(job); });
  return number;
}

void CopiesAhead::wait() {
  if (pool_) pool_->wait_for_all();
}

}  // namespace dorvex
