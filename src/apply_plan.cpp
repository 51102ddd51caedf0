/*
 * Answers yes-or-no and ordering questions for an apply loop from values the caller passes in, so
 * the rules can be followed without any file system. Held changes are scanned as a batch, while
 * the two path sets answer for whole subtrees by walking a path's ancestors from the top down.
 * Their state lasts between calls: a path must be added before a later step asks about it.
 */
#include "apply_plan.h"

#include <algorithm>
#include <string_view>

#include "platform/name_folding.h"
#include "platform/paths.h"
#include "platform/temporary_name.h"

namespace dorvex {

bool is_removal(IndexChangeKind kind) {
  return kind == IndexChangeKind::RemoveFile || kind == IndexChangeKind::RemoveDir;
}

bool may_be_temporary_name(const std::string& p) {
  return is_temporary_name(base_name(p));
}

bool wrote_target(std::span<const HeldChange> batch) {
  return std::any_of(batch.begin(), batch.end(),
                     [](const HeldChange& held) { return held.wrote_target; });
}

// Looks only at the first n changes, so the change at n itself does not count; n must not exceed
// the batch size.
bool removal_waits_before(std::span<const HeldChange> batch, size_t n) {
  return std::any_of(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n),
                     [](const HeldChange& held) { return held.removal_waits; });
}

void RemovalsWaiting::add(const std::string& p) {
  keys_.insert(fold_key(p));
}

// For "a/b/c" this tries "a", "a/b" and then the full path. Cutting only at slashes keeps a held
// "a" from matching "ab".
bool RemovalsWaiting::reach(const std::string& p) const {
  if (keys_.empty()) return false;
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    if (keys_.contains(fold_key(std::string_view(p).substr(0, slash)))) return true;
  }
  return keys_.contains(fold_key(p));
}

const IoError* UnsyncedDirs::holding(const std::string& p) const {
  if (dirs_.empty()) return nullptr;
  // The root is stored as "", a prefix the loop below never produces for a relative path, so it
  // needs its own lookup.
  if (auto root = dirs_.find(""); root != dirs_.end()) return &root->second;
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    auto dir = dirs_.find(p.substr(0, slash));
    if (dir != dirs_.end()) return &dir->second;
  }
  // An entry for p itself is not looked up: only a directory above it counts, and spelling must
  // match exactly.
  return nullptr;
}

bool commit_due(const CommitPoints& points, bool has_target, const HeldTally& held) {
  if (!points.enabled || !has_target) return true;
  return held.changes >= points.max_changes || held.bytes >= points.max_bytes ||
         held.since_last_commit >= points.max_wait;
}

// Unlike commit_due, this is false without a target or commit points.
bool bytes_limit_reached(const CommitPoints& points, bool has_target, uint64_t bytes) {
  return points.enabled && has_target && bytes >= points.max_bytes;
}

bool may_go_ahead_of_commit(bool committing_behind, const IndexChange& change,
                            bool copies_on_workers,
                            const std::unordered_set<std::string>& made_target_dirs) {
  if (!committing_behind || change.kind() != IndexChangeKind::AddFile) return true;
  const std::string& p = change.path();
  return copies_on_workers && !may_be_temporary_name(p) &&
         made_target_dirs.contains(parent_path(p));
}

bool may_commit_behind(const BatchSetting& batch) {
  return batch.commit_points && batch.has_target && batch.copies_on_workers &&
         batch.target_looked_at && !batch.sync_each_file && !batch.target_folds && !batch.removes &&
         !batch.target_sync_failed && !batch.lanes_refused;
}

IndexStepTurn index_step_turn(const HeldChange& held, const std::string& p,
                              const std::unordered_set<std::string>& made_index_dirs) {
  // Tested before the warning, so a waiting removal keeps its turn whatever else is set.
  if (held.removal_waits) return IndexStepTurn::AtItsTurn;
  if (held.warning) return IndexStepTurn::NothingToDo;
  if (p.empty() || !made_index_dirs.contains(parent_path(p))) return IndexStepTurn::AtItsTurn;
  return IndexStepTurn::Ahead;
}

}  // namespace dorvex
