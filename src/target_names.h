// Names on a target that folds their case: two spellings the source keeps
// apart may reach one target entry. A case-only rename in the source must
// then keep the target's data (the old spelling's removal would delete the
// entry the new spelling now uses), and two source entries whose names fold
// to one must not share an entry (the second copy would replace the first).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/name_folding.h"
#include "platform/result.h"

namespace dorvex {

using NameSet = std::unordered_set<std::string>;

// What the trees say about the names of one directory: the one holding the
// name being judged. The apply asks the file systems; tests use a fake.
class DirNames {
 public:
  virtual ~DirNames() = default;
  // Every name the target directory stores, spelled as stored.
  virtual Result<const NameSet*> target_names() = 0;
  // Every name of the source directory.
  virtual Result<const std::vector<std::string>*> source_names() = 0;
  // Whether the source directory holds this very name (and what kind).
  virtual Result<bool> source_has(const std::string& name) = 0;
  virtual Result<bool> source_is_dir(const std::string& name) = 0;
  // The first of `candidates` that the target takes for the same name as
  // `name`.
  virtual Result<std::optional<size_t>> same_in_target(
      const std::string& name, const std::vector<std::string>& candidates) = 0;
};

// A copy or directory whose name the target already holds.
struct AddVerdict {
  enum Kind {
    kOwn,       // stored under this very spelling: its own entry
    kTakeOver,  // stored under a spelling the source no longer has
    kCollides,  // stored under the spelling of another source entry
  };
  Kind kind;
  std::string stored;
};
Result<AddVerdict> judge_existing_name(DirNames& names, const std::string& name);

// A removal whose target entry the source may still hold, of the same kind,
// under another spelling; then the entry stays and only the index entry
// goes.
struct RemovalVerdict {
  bool keep = false;
  std::string stored;
  std::optional<std::string> respell_to;  // the source's spelling, where it differs
};
Result<RemovalVerdict> judge_removal(DirNames& names, const std::string& name, bool is_dir);

// The message of a copy or directory refused because of the above.
IoError name_taken_error();
IoError name_above_taken_error();

// The apply's guard for one run. Every question costs nothing until a
// step first needs it; then one probe tells whether the target folds names,
// and where it does not, nothing else is ever asked.
class TargetNames {
 public:
  // Directory descriptors of the trees: the root, and the directory that
  // holds the last component of a relative path.
  using DirOf = std::function<Result<int>(const std::string& relative)>;
  TargetNames(DirOf target_root, DirOf source_parent, DirOf target_parent);

  // A step below a directory that collided would land in its twin.
  Status check_not_below_collision(const std::string& p) const;
  // After creating directory p failed with EEXIST.
  Status settle_existing_dir(const std::string& p);
  // Before copying to p.
  Status settle_copy_target(const std::string& p);
  // Before removing p (a directory or not) from the target: true where the
  // entry must stay.
  Result<bool> keeps_target_entry(const std::string& p, bool is_dir);

  // After p was created in the target, or removed from it.
  void created(const std::string& p);
  void removed(const std::string& p);

 private:
  class FsDirNames;

  bool folds();
  Status settle_existing(const std::string& p, bool is_dir);
  Result<const NameSet*> target_listing(const std::string& dir_path, int dir);
  Result<const std::vector<std::string>*> source_listing(const std::string& dir_path, int dir);

  DirOf target_root_;
  DirOf source_parent_;
  DirOf target_parent_;
  std::optional<NameFolding> folding_;
  bool probed_ = false;
  std::vector<std::string> collided_dirs_;
  // The listings of the directory last asked about; the list is depth-first,
  // so its next changes are most often in the same directory.
  std::optional<std::string> target_listed_dir_;
  NameSet target_listing_;
  std::optional<std::string> source_listed_dir_;
  std::vector<std::string> source_listing_;
};

}  // namespace dorvex
