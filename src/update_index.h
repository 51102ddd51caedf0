// The index diff walk: compares the source tree with the index tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "indexchanges.h"
#include "platform/result.h"
#include "run_roots.h"

namespace dorvex {

// Told after each source entry whose status the walk took: how many it has
// taken so far and how many changes it found. A way to show that a long
// walk is alive; it may write to standard error meanwhile.
class WalkProgress {
 public:
  virtual void update(uint64_t compared, uint64_t changes) = 0;

 protected:
  ~WalkProgress() = default;
};

// Walks SOURCE and INDEX side by side and returns the ordered change list
// that brings the index in line, or the I/O error that stopped the walk.
// Only reads; prints the one "[info]" line when the index lies inside the
// source (by its path or its identity), and refuses a source that lies
// inside the index. Tells `progress`, when given, how far it has come.
Result<ChangeList> perform_index_diff(const std::string& source, const std::string& index,
                                      WalkProgress* progress = nullptr);

// The same walk from the roots the run holds, never their paths; a target
// root inside the source is skipped as the index is, with an "[info]" line.
Result<ChangeList> perform_index_diff(const RunRoots& roots, WalkProgress* progress = nullptr);

// Where INDEX lies inside SOURCE, by the paths as written: the remaining
// components joined with "/" (empty when both name the same path), or
// nothing. Repeated and trailing "/" and inner "." components don't count; a
// leading "/" or "." is a component of its own; no link is resolved and no
// ".." folded.
std::optional<std::string> index_position(const std::string& source, const std::string& index);

// How the walk talks to the file system. All give the same list, the same
// output and the same failures; `perform_index_diff` takes the threaded one
// whenever threads can be started, else the synchronous one.
enum class WalkEngine : uint8_t {
  Sync,     // one system call at a time
  Threads,  // worker threads take statuses, list directories and read index files ahead
};

// The walk on one engine, for tests: nothing when that engine cannot be set
// up here (the threaded one without threads).
std::optional<Result<ChangeList>> perform_index_diff_with(WalkEngine engine,
                                                          const std::string& source,
                                                          const std::string& index,
                                                          WalkProgress* progress = nullptr);
std::optional<Result<ChangeList>> perform_index_diff_with(WalkEngine engine, const RunRoots& roots,
                                                          WalkProgress* progress = nullptr);

}  // namespace dorvex
