/*
 * Runs the index diff walk on a chosen engine and picks the engine for ordinary runs. The
 * overloads taking paths hold both roots, without a target, and pass them to the RunRoots
 * overloads. Two outcomes stay apart there: an empty optional means the engine could not be set
 * up, while a walk that fails is a value holding its error.
 */
#include "update_index.h"

#include <memory>
#include <utility>

#include "platform/descriptor_budget.h"
#include "platform/posix_fs.h"
#include "update_index_sync.h"
#include "update_index_threads.h"
#include "update_index_walk.h"

namespace dorvex {

std::optional<Result<ChangeList>> perform_index_diff_with(WalkEngine engine,
                                                          const std::string& source,
                                                          const std::string& index,
                                                          WalkProgress* progress) {
  return perform_index_diff_with(engine, RunRoots::hold(source, index, std::nullopt), progress);
}

std::optional<Result<ChangeList>> perform_index_diff_with(WalkEngine engine, const RunRoots& roots,
                                                          WalkProgress* progress) {
  DescriptorBudget::raise_process_limit();
  // Each engine is set up before anything is read or printed, so that where
  // it cannot be had the next one starts from scratch.
  switch (engine) {
    case WalkEngine::Sync: {
      SyncWalkIo io;
      return walk_with(io, roots, progress);
    }
    case WalkEngine::Threads: {
      std::unique_ptr<ThreadedWalkIo> threaded =
          ThreadedWalkIo::create(ThreadedWalkIo::default_pool());
      if (!threaded) return std::nullopt;
      return walk_with(*threaded, roots, progress);
    }
  }
  return std::nullopt;
}

Result<ChangeList> perform_index_diff(const std::string& source, const std::string& index,
                                      WalkProgress* progress) {
  return perform_index_diff(RunRoots::hold(source, index, std::nullopt), progress);
}

Result<ChangeList> perform_index_diff(const RunRoots& roots, WalkProgress* progress) {
  std::optional<Result<ChangeList>> threaded =
      perform_index_diff_with(WalkEngine::Threads, roots, progress);
  // A threaded walk that failed is returned here too; only an engine that could not be set up
  // leads to the second walk.
  if (threaded) return std::move(*threaded);
  // The synchronous case returns a value on every path, so the optional is dereferenced unchecked.
  return *perform_index_diff_with(WalkEngine::Sync, roots, progress);
}

}  // namespace dorvex
