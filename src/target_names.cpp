#include "target_names.h"

#include <cctype>

#include "platform/posix_fs.h"

namespace dorvex {

namespace {

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Only an order to ask in: the likeliest spellings first, so the answer
// mostly comes from the first lookup. The file system decides.
template <class Names>
std::vector<std::string> likeliest_first(const std::string& name, const Names& names) {
  std::vector<std::string> likely, rest;
  for (const std::string& other : names) {
    (equal_ignoring_ascii_case(name, other) ? likely : rest).push_back(other);
  }
  likely.insert(likely.end(), rest.begin(), rest.end());
  return likely;
}

// The spelling the target stores the entry that `name` reaches under, if
// any entry.
Result<std::optional<std::string>> stored_spelling(DirNames& names, const std::string& name) {
  TRY_ASSIGN(const NameSet* listed, names.target_names());
  if (listed->count(name)) return std::optional<std::string>(name);
  std::vector<std::string> candidates = likeliest_first(name, *listed);
  TRY_ASSIGN(std::optional<size_t> same, names.same_in_target(name, candidates));
  if (!same) return std::optional<std::string>();
  return std::optional<std::string>(candidates[*same]);
}

// Source names of the kind removed that may reach the entry stored as
// `stored`: it itself, and names the target does not list (each listed name
// is an entry of its own).
Result<std::vector<std::string>> holder_candidates(DirNames& names, const std::string& removed,
                                                   const std::string& stored, bool is_dir) {
  TRY_ASSIGN(const NameSet* listed, names.target_names());
  TRY_ASSIGN(const std::vector<std::string>* source, names.source_names());
  std::vector<std::string> candidates;
  for (const std::string& name : *source) {
    if (name == removed || (name != stored && listed->count(name))) continue;
    TRY_ASSIGN(bool dir, names.source_is_dir(name));
    if (dir == is_dir) candidates.push_back(name);
  }
  return likeliest_first(removed, candidates);
}

std::string parent_path(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::string base_name(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool at_or_below(const std::string& path, const std::string& dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

Result<AddVerdict> judge_existing_name(DirNames& names, const std::string& name) {
  TRY_ASSIGN(std::optional<std::string> stored, stored_spelling(names, name));
  // Nothing listed is the entry: nothing to tell, so it acts as elsewhere.
  if (!stored || *stored == name) return AddVerdict{AddVerdict::kOwn, name};
  TRY_ASSIGN(bool taken, names.source_has(*stored));
  return AddVerdict{taken ? AddVerdict::kCollides : AddVerdict::kTakeOver, *stored};
}

Result<RemovalVerdict> judge_removal(DirNames& names, const std::string& name, bool is_dir) {
  TRY_ASSIGN(std::optional<std::string> stored, stored_spelling(names, name));
  if (!stored) return RemovalVerdict{};  // nothing there: the removal says so
  TRY_ASSIGN(std::vector<std::string> candidates, holder_candidates(names, name, *stored, is_dir));
  for (const std::string& candidate : candidates) {
    // `name` reaches the entry stored as `stored`, so that one holds it.
    if (candidate == *stored) return RemovalVerdict{true, *stored, std::nullopt};
  }
  if (candidates.empty()) return RemovalVerdict{false, *stored, std::nullopt};
  TRY_ASSIGN(std::optional<size_t> same, names.same_in_target(name, candidates));
  if (!same) return RemovalVerdict{false, *stored, std::nullopt};
  return RemovalVerdict{true, *stored, candidates[*same]};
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

// The file systems' answers about the directory that holds p.
class TargetNames::FsDirNames : public DirNames {
 public:
  FsDirNames(TargetNames& guard, const std::string& p)
      : guard_(guard), p_(p), dir_(parent_path(p)) {}

  Result<const NameSet*> target_names() override {
    TRY_ASSIGN(int dir, guard_.target_parent_(p_));
    return guard_.target_listing(dir_, dir);
  }

  Result<const std::vector<std::string>*> source_names() override {
    TRY_ASSIGN(int dir, guard_.source_parent_(p_));
    return guard_.source_listing(dir_, dir);
  }

  Result<bool> source_has(const std::string& name) override {
    TRY_ASSIGN(std::optional<struct stat> st, source_status(name));
    return st.has_value();
  }

  Result<bool> source_is_dir(const std::string& name) override {
    TRY_ASSIGN(std::optional<struct stat> st, source_status(name));
    return st && S_ISDIR(st->st_mode);
  }

  Result<std::optional<size_t>> same_in_target(
      const std::string& name, const std::vector<std::string>& candidates) override {
    return guard_.folding_->same_name(name, candidates);
  }

 private:
  Result<std::optional<struct stat>> source_status(const std::string& name) {
    TRY_ASSIGN(int dir, guard_.source_parent_(p_));
    Result<struct stat> st = stat_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (st.ok()) return std::optional<struct stat>(st.value());
    if (st.error().code() == ENOENT) return std::optional<struct stat>();
    return st.error();
  }

  TargetNames& guard_;
  const std::string& p_;
  std::string dir_;
};

TargetNames::TargetNames(DirOf target_root, DirOf source_parent, DirOf target_parent)
    : target_root_(std::move(target_root)),
      source_parent_(std::move(source_parent)),
      target_parent_(std::move(target_parent)) {}

// Asked once per run. A target where no probe can be made (its root cannot
// be written) is taken to keep names apart, as every target was before.
bool TargetNames::folds() {
  if (!probed_) {
    probed_ = true;
    Result<int> root = target_root_(std::string());
    if (root.ok()) {
      Result<NameFolding> folding = NameFolding::probe(root.value());
      if (folding.ok()) folding_.emplace(std::move(folding).value());
    }
  }
  return folding_ && folding_->folds();
}

Status TargetNames::check_not_below_collision(const std::string& p) const {
  for (const std::string& dir : collided_dirs_) {
    if (p.size() > dir.size() && at_or_below(p, dir)) return name_above_taken_error();
  }
  return {};
}

Status TargetNames::settle_existing_dir(const std::string& p) {
  if (p.empty() || !folds()) return {};
  return settle_existing(p, true);
}

Status TargetNames::settle_copy_target(const std::string& p) {
  if (!folds()) return {};
  Result<int> dir = target_parent_(p);
  // A parent that cannot be reached fails the copy itself, with its own error.
  if (!dir.ok()) return {};
  if (!stat_at(dir.value(), base_name(p).c_str(), AT_SYMLINK_NOFOLLOW).ok()) return {};
  return settle_existing(p, false);
}

Status TargetNames::settle_existing(const std::string& p, bool is_dir) {
  FsDirNames names(*this, p);
  std::string name = base_name(p);
  TRY_ASSIGN(AddVerdict verdict, judge_existing_name(names, name));
  if (verdict.kind == AddVerdict::kCollides) {
    if (is_dir) collided_dirs_.push_back(p);
    return name_taken_error();
  }
  if (verdict.kind == AddVerdict::kTakeOver) {
    TRY_ASSIGN(int dir, target_parent_(p));
    // Where it cannot take the new spelling, the entry still serves under
    // the old one; a copy replaces it anyway.
    if (respell_at(dir, verdict.stored.c_str(), name.c_str()).ok()) {
      target_listing_.erase(verdict.stored);
      target_listing_.insert(name);
    }
  }
  return {};
}

Result<bool> TargetNames::keeps_target_entry(const std::string& p, bool is_dir) {
  if (!folds()) return false;
  FsDirNames names(*this, p);
  TRY_ASSIGN(RemovalVerdict verdict, judge_removal(names, base_name(p), is_dir));
  if (verdict.keep && verdict.respell_to) {
    TRY_ASSIGN(int dir, target_parent_(p));
    if (respell_at(dir, verdict.stored.c_str(), verdict.respell_to->c_str()).ok()) {
      target_listing_.erase(verdict.stored);
      target_listing_.insert(*verdict.respell_to);
    }
  }
  return verdict.keep;
}

void TargetNames::created(const std::string& p) {
  if (!p.empty() && target_listed_dir_ == parent_path(p)) target_listing_.insert(base_name(p));
}

void TargetNames::removed(const std::string& p) {
  if (!target_listed_dir_) return;
  if (at_or_below(*target_listed_dir_, p))
    target_listed_dir_.reset();
  else if (*target_listed_dir_ == parent_path(p))
    target_listing_.erase(base_name(p));
}

Result<const NameSet*> TargetNames::target_listing(const std::string& dir_path, int dir) {
  if (target_listed_dir_ != dir_path) {
    TRY_ASSIGN(Fd listed, open_at(dir, ".", O_RDONLY | O_DIRECTORY));
    DirListing listing = read_dir(listed.get());
    if (listing.read_error()) return *listing.read_error();
    target_listing_.clear();
    for (size_t i = 0; i < listing.size(); ++i) target_listing_.emplace(listing[i].name_view());
    target_listed_dir_ = dir_path;
  }
  return &target_listing_;
}

Result<const std::vector<std::string>*> TargetNames::source_listing(const std::string& dir_path,
                                                                    int dir) {
  if (source_listed_dir_ != dir_path) {
    TRY_ASSIGN(Fd listed, open_at(dir, ".", O_RDONLY | O_DIRECTORY));
    DirListing listing = read_dir(listed.get());
    if (listing.read_error()) return *listing.read_error();
    source_listing_.clear();
    for (size_t i = 0; i < listing.size(); ++i)
      source_listing_.emplace_back(listing[i].name_view());
    source_listed_dir_ = dir_path;
  }
  return &source_listing_;
}

}  // namespace dorvex
