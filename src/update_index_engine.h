// The contract between the diff walk and its engines. The walk asks four
// questions about the level at hand, strictly in its own order: the status
// of an entry, whether the index holds an entry's fresh record, the level
// of a source subdirectory, and that it is through with an entry (and, last,
// with the level). An engine may find the answers ahead of time, on other
// threads or in a queue, but gives exactly what asking at that moment would
// give, failures included, so the list, every text and the error reported
// are the same on every engine.
#pragma once

#include <sys/stat.h>

#include <concepts>
#include <cstddef>

#include "indexfile.h"
#include "platform/result.h"
#include "update_index_level.h"
#include "update_index_place.h"

namespace dorvex {

template <class Io>
concept WalkIo = requires(Io io, const LevelRef& root, const IndexPlace& place, Level& level,
                          size_t i, const IndexFile& fresh) {
  // Once, with the root level, before any question.
  {io.start(root, place)};
  // Source entry i's status as `entry_status` takes it.
  { io.status(level, i) } -> std::same_as<Result<struct stat>>;
  // For a non-directory whose index entry is no special file: whether its
  // index file holds `fresh`, as `stored_record_equals` tells. A special
  // file in the index is never opened, by the walk or ahead of it.
  { io.stored_equals(level, i, fresh) } -> std::same_as<Result<bool>>;
  // For a directory the walk enters: its level, as `open_child` opens it.
  { io.enter(level, i) } -> std::same_as<Result<LevelRef>>;
  // The walk asks nothing more about entry i, or about the level.
  {io.done(level, i)};
  {io.leave(level)};
  // Lets go of everything held ahead and answers as the synchronous walk
  // from now on: the walk is about to close descriptors of its levels.
  {io.release_ahead()};
};

}  // namespace dorvex
