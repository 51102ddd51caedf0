#include "apply_copies.h"

#include <algorithm>
#include <cerrno>

#include "source_links.h"
#include "target_names.h"

namespace dorvex {

namespace {

// Left to the apply's own thread: its tree caches, an index file, syncs.
constexpr rlim_t kKeptForTheApply = 128;
// A job in flight holds at most four: two directories, source and copy.
constexpr unsigned kDescriptorsPerJob = 4;

DescriptorShare copies_share(unsigned workers) {
  return {.kept = kKeptForTheApply,
          .each = kDescriptorsPerJob,
          .at_most = 4 * size_t{workers},
          .fewest_limit = kFewestDescriptorsForHelpers};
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

unsigned default_copy_workers() {
  return std::min(available_cores(), 4u);
}

CopiesAhead::CopiesAhead(unsigned workers, DescriptorBudget& budget)
    : descriptors_(workers > 0 ? budget.reserve(copies_share(workers)) : DescriptorReservation()),
      jobs_(descriptors_.granted() ? workers : 0, descriptors_.units()) {}

std::optional<size_t> CopiesAhead::start(std::shared_ptr<const Fd> source_dir,
                                         std::shared_ptr<const Fd> target_dir, const char* name,
                                         bool fresh_dir) {
  // Where no thread can be had, every copy is made on the apply's thread.
  if (!jobs_.has_threads()) return std::nullopt;
  if (!source_dir || !target_dir) return std::nullopt;
  CopyJob job;
  job.source_dir = std::move(source_dir);
  job.target_dir = std::move(target_dir);
  job.name = name;
  job.fresh_dir = fresh_dir;
  return jobs_.submit(std::move(job), run_copy);
}

}  // namespace dorvex
