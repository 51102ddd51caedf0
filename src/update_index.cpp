#include "update_index.h"

#include <memory>
#include <utility>

#include "platform/posix_fs.h"
#include "update_index_sync.h"
#include "update_index_uring.h"
#include "update_index_walk.h"

namespace dorvex {

std::optional<Result<ChangeList>> perform_index_diff_with(WalkEngine engine,
                                                          const std::string& source,
                                                          const std::string& index,
                                                          WalkProgress* progress) {
  raise_fd_limit();
  if (engine == WalkEngine::Sync) {
    SyncWalkIo io;
    return walk_with(io, source, index, progress);
  }
  // Set up before anything is read or printed, so that without io_uring
  // the synchronous walk starts from scratch.
  std::unique_ptr<QueuedWalkIo> queued = QueuedWalkIo::create();
  if (!queued) return std::nullopt;
  return walk_with(*queued, source, index, progress);
}

Result<ChangeList> perform_index_diff(const std::string& source, const std::string& index,
                                      WalkProgress* progress) {
  std::optional<Result<ChangeList>> queued =
      perform_index_diff_with(WalkEngine::Queued, source, index, progress);
  if (queued) return std::move(*queued);
  return *perform_index_diff_with(WalkEngine::Sync, source, index, progress);
}

}  // namespace dorvex
