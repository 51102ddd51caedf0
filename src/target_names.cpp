#include "target_names.h"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "platform/decimal.h"
#include "platform/paths.h"
#include "platform/posix_fs.h"
#include "platform/temporary_name.h"

namespace dorvex {

Result<bool> name_taken_by_twin(DirNames& names, const std::string& name) {
  TRY_ASSIGN(bool own, names.backed_up(name));
  if (own) return false;  // an update: no twin's backup can share its entry
  TRY_ASSIGN(std::vector<SourceName> twins, names.source_twins(name));
  std::vector<std::string> backed_up_twins;
  for (const SourceName& twin : twins) {
    TRY_ASSIGN(bool backed, names.backed_up(twin.name));
    if (backed) backed_up_twins.push_back(twin.name);
  }
  if (backed_up_twins.empty()) return false;
  TRY_ASSIGN(std::optional<size_t> same, names.same_in_target(name, backed_up_twins));
  return same.has_value();
}

Result<std::optional<std::string>> holder_of_removed(DirNames& names, const std::string& name,
                                                     bool is_dir) {
  TRY_ASSIGN(std::vector<SourceName> twins, names.source_twins(name));
  std::vector<std::string> candidates;
  for (const SourceName& twin : twins) {
    if (twin.is_dir == is_dir) candidates.push_back(twin.name);
  }
  if (candidates.empty()) return std::optional<std::string>();
  TRY_ASSIGN(std::optional<size_t> same, names.same_in_target(name, candidates));
  if (!same) return std::optional<std::string>();
  return std::optional<std::string>(candidates[*same]);
}

IoError name_taken_error() {
  return IoError::message(
      "the target already holds this name for another source entry: the target file system "
      "folds the case of names");
}

IoError name_above_taken_error() {
  return IoError::message(
      "the target already holds the name of a directory above it for another source entry: the "
      "target file system folds the case of names");
}

IoError name_not_stored_error() {
  return IoError::message("the target file system cannot store this name");
}

namespace {

bool has_character_refused_by_windows_file_systems(std::string_view name) {
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view(":?*<>|\"\\").find(c) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

Status said_of_name(std::string_view name, Made made, const Status& outcome) {
  if (outcome.ok()) return outcome;
  int code = outcome.error().code();
  bool by_name = code == EILSEQ || (code == EINVAL && made == Made::Directory);
  bool refused = by_name || ((code == ENOENT || code == EINVAL) &&
                             has_character_refused_by_windows_file_systems(name));
  return refused ? Status(name_not_stored_error()) : outcome;
}

// The file systems' answers about the directory that holds p.
class TargetNames::FsDirNames : public DirNames {
 public:
  FsDirNames(TargetNames& guard, const std::string& p)
      : guard_(guard), p_(p), dir_(parent_path(p)) {}

  Result<std::vector<SourceName>> source_twins(const std::string& name) override {
    TRY_ASSIGN(auto keyed, guard_.source_keys(p_));
    std::vector<SourceName> twins;
    auto same_key = keyed->find(fold_key(name));
    if (same_key == keyed->end()) return twins;
    TRY_ASSIGN(int dir, guard_.trees_.source_parent(p_));
    for (const std::string& twin : same_key->second) {
      if (twin == name) continue;
      Result<struct stat> st = stat_at(dir, twin.c_str(), AT_SYMLINK_NOFOLLOW);
      if (st.ok()) twins.push_back({twin, S_ISDIR(st.value().st_mode)});
    }
    return twins;
  }

  Result<bool> backed_up(const std::string& name) override {
    if (guard_.placed_.count(child_path(dir_, name))) return true;
    // The index steps may lag behind the target steps (they wait for a
    // commit point): an index directory not made yet records nothing.
    Result<int> index_dir = guard_.trees_.index_parent(p_);
    if (!index_dir.ok() && index_dir.error().code() == ENOENT) return false;
    TRY_ASSIGN(int dir, std::move(index_dir));
    Result<struct stat> st = stat_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (st.ok()) return true;
    if (st.error().code() == ENOENT) return false;
    return st.error();
  }

  Result<std::optional<size_t>> same_in_target(
      const std::string& name, const std::vector<std::string>& candidates) override {
    return guard_.folding_->same_name(name, candidates);
  }

 private:
  TargetNames& guard_;
  const std::string& p_;
  std::string dir_;
};

namespace {

// Adds the fold keys of the names at a tree's root; a root that cannot be
// reached or listed holds nothing to keep.
Status add_root_keys(const Result<int>& root, std::unordered_set<std::string>& keys) {
  if (!root.ok()) return {};
  Result<Fd> listable = open_at(root.value(), ".", O_RDONLY | O_DIRECTORY);
  if (!listable.ok()) return {};
  DirListing listing = read_dir(listable.value().get());
  if (listing.read_error()) return *listing.read_error();
  for (size_t i = 0; i < listing.size(); ++i) keys.insert(fold_key(listing[i].name_view()));
  return {};
}

}  // namespace

// Hidden, lower case, and held in no spelling by the source or the index
// root, so that the probe can never take, empty or remove an entry of the
// backup. Almost always the first one.
Result<std::string> name_probe_name(const Result<int>& source_root, const Result<int>& index_root) {
  std::unordered_set<std::string> kept;
  TRY(add_root_keys(source_root, kept));
  TRY(add_root_keys(index_root, kept));
  const std::string probe = std::string(kTemporaryPrefix) + "names";
  std::string name = probe;
  for (unsigned n = 1; kept.contains(fold_key(name)); ++n) name = probe + "-" + decimal(n);
  return name;
}

void remove_name_probe_left_behind(const Result<int>& source_root, const Result<int>& index_root,
                                   int target_root) {
  Result<std::string> name = name_probe_name(source_root, index_root);
  if (name.ok()) NameFolding::remove_left_behind(target_root, name.value());
}

// The root directory is the one that holds a name at the top.
Result<std::string> TargetNames::probe_name() {
  return name_probe_name(trees_.source_parent(".dorvex"), trees_.index_parent(".dorvex"));
}

void TargetNames::remove_probe_left_behind() {
  if (probed_) return;  // the probe took it over
  Result<int> root = trees_.target_root();
  if (root.ok())
    remove_name_probe_left_behind(trees_.source_parent(".dorvex"), trees_.index_parent(".dorvex"),
                                  root.value());
}

// Asked once per run, at the target root. A target where no probe can be
// made (its root cannot be written) is taken to keep names apart, as every
// target was before.
bool TargetNames::folds() {
  if (!probed_) {
    probed_ = true;
    Result<int> root = trees_.target_root();
    Result<std::string> name = probe_name();
    if (root.ok() && name.ok()) {
      Result<NameFolding> folding = NameFolding::probe(root.value(), name.value());
      if (folding.ok()) folding_.emplace(std::move(folding).value());
    }
  }
  return folding_ && folding_->folds();
}

Status TargetNames::check_not_below_collision(const std::string& p) const {
  for (const std::string& dir : collided_dirs_) {
    if (is_below(p, dir)) return name_above_taken_error();
  }
  return {};
}

Status TargetNames::settle_existing_dir(const std::string& p) {
  if (p.empty() || !folds()) return {};
  return settle_existing(p, true);
}

Status TargetNames::settle_copy_target(const std::string& p) {
  // First, so that a parent which cannot be reached fails the copy with its
  // own error, not the probe.
  TRY_ASSIGN(int dir, trees_.target_parent(p));
  if (!folds()) return {};
  if (!stat_at(dir, base_name(p), AT_SYMLINK_NOFOLLOW).ok()) return {};
  return settle_existing(p, false);
}

Status TargetNames::settle_existing(const std::string& p, bool is_dir) {
  FsDirNames names(*this, p);
  TRY_ASSIGN(bool taken, name_taken_by_twin(names, base_name(p)));
  if (!taken) return {};
  if (is_dir) collided_dirs_.push_back(p);
  return name_taken_error();
}

Result<bool> TargetNames::keeps_target_entry(const std::string& p, bool is_dir) {
  TRY_ASSIGN(int dir, trees_.target_parent(p));  // as for a copy
  if (!folds()) return false;
  FsDirNames names(*this, p);
  std::string name = base_name(p);
  TRY_ASSIGN(std::optional<std::string> holder, holder_of_removed(names, name, is_dir));
  if (!holder) return false;
  // Where it cannot take the new spelling, it still serves under the old one.
  (void)respell_at(dir, name.c_str(), holder->c_str());
  return true;
}

void TargetNames::created(const std::string& p) {
  if (!p.empty() && folds()) placed_.insert(p);
}

void TargetNames::removed(const std::string& p) {
  placed_.erase(p);
}

Result<const std::unordered_map<std::string, std::vector<std::string>>*> TargetNames::source_keys(
    const std::string& p) {
  std::string dir_path = parent_path(p);
  if (keyed_dir_ != dir_path) {
    TRY_ASSIGN(int dir, trees_.source_parent(p));
    TRY_ASSIGN(Fd listed, open_at(dir, ".", O_RDONLY | O_DIRECTORY));
    DirListing listing = read_dir(listed.get());
    if (listing.read_error()) return *listing.read_error();
    keyed_names_.clear();
    for (size_t i = 0; i < listing.size(); ++i) {
      std::string name(listing[i].name_view());
      keyed_names_[fold_key(name)].push_back(std::move(name));
    }
    keyed_dir_ = dir_path;
  }
  return &keyed_names_;
}

}  // namespace dorvex
