// Names on a target that folds their case: two spellings the source keeps
// apart may reach one target entry. A case-only rename in the source must
// then keep the target's data (the old spelling's removal would delete the
// entry the new spelling now uses), and two source entries whose names fold
// to one must not share an entry (the second copy would replace the first).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/name_folding.h"
#include "platform/result.h"

namespace dorvex {

// A source entry of the directory being judged.
struct SourceName {
  std::string name;
  bool is_dir;
};

// What the trees say about the names of one directory: the one holding the
// name being judged. The apply asks the file systems; tests use a fake.
class DirNames {
 public:
  virtual ~DirNames() = default;
  // The other source entries of the directory whose names a case-folding
  // target may take for `name`.
  virtual Result<std::vector<SourceName>> source_twins(const std::string& name) = 0;
  // Whether the target entry that `name` reaches is that name's backup: the
  // index records it, or this run has put it there.
  virtual Result<bool> backed_up(const std::string& name) = 0;
  // The first of `candidates` that the target takes for the same name as
  // `name`.
  virtual Result<std::optional<size_t>> same_in_target(
      const std::string& name, const std::vector<std::string>& candidates) = 0;
};

// A copy or directory whose name the target already holds: true where that
// entry is the backup of another source entry.
Result<bool> name_taken_by_twin(DirNames& names, const std::string& name);

// A removal's target entry that the source still holds, of the same kind,
// under another spelling: the spelling that holds it, if any. The entry then
// stays and only the index entry goes.
Result<std::optional<std::string>> holder_of_removed(DirNames& names, const std::string& name,
                                                     bool is_dir);

// The messages of a copy or directory refused because of the above.
IoError name_taken_error();
IoError name_above_taken_error();

// The name of the probe that tells whether the target folds names, made
// at the target root: one that neither the source root nor the index root
// holds in any spelling.
Result<std::string> name_probe_name(const Result<int>& source_root, const Result<int>& index_root);

// A probe that a killed run left at the target root goes (it is an empty
// directory, or one holding empty directories; nothing else is taken).
void remove_name_probe_left_behind(const Result<int>& source_root, const Result<int>& index_root,
                                   int target_root);

// The message of a name the target's file system cannot store.
IoError name_not_stored_error();

// What was made at `name` in a directory that exists.
enum class Made : uint8_t { Directory, Copy };

// The outcome of making `name`, saying so where the target cannot store the
// name: FAT, exFAT and NTFS refuse the characters `: ? * < > | " \` and
// control characters, with ENOENT, EINVAL or EILSEQ depending on the
// driver. EILSEQ says so of any name, and so does a mkdir's EINVAL; a
// copy's many calls may give EINVAL for other reasons.
Status said_of_name(std::string_view name, Made made, const Status& outcome);

// The apply's guard for one run. Every question costs nothing until a
// step first needs it; then one probe tells whether the target folds names,
// and where it does not, nothing else is ever asked.
class TargetNames {
 public:
  // The directory of a tree that holds the last component of a relative
  // path.
  using DirOf = std::function<Result<int>(const std::string& relative)>;
  struct Trees {
    DirOf source_parent;
    DirOf index_parent;
    DirOf target_parent;
    std::function<Result<int>()> target_root;
  };
  explicit TargetNames(Trees trees) : trees_(std::move(trees)) {}

  // A step below a directory that collided would land in its twin.
  Status check_not_below_collision(const std::string& p) const;
  // After creating directory p failed with EEXIST.
  Status settle_existing_dir(const std::string& p);
  // Before copying to p.
  Status settle_copy_target(const std::string& p);
  // Before removing p (a directory or not) from the target: true where the
  // entry must stay. It then takes the source's spelling where it can.
  Result<bool> keeps_target_entry(const std::string& p, bool is_dir);

  // After p was created in the target, or removed from it.
  void created(const std::string& p);
  void removed(const std::string& p);

  // Whether the target folds the case of names (probed once, when first
  // asked).
  bool target_folds() { return folds(); }

  // At the end of a run that never probed: the probe of a killed run goes.
  void remove_probe_left_behind();

 private:
  class FsDirNames;

  bool folds();
  Result<std::string> probe_name();
  Status settle_existing(const std::string& p, bool is_dir);
  Result<const std::unordered_map<std::string, std::vector<std::string>>*> source_keys(
      const std::string& p);

  Trees trees_;
  std::optional<NameFolding> folding_;
  bool probed_ = false;
  std::vector<std::string> collided_dirs_;
  std::unordered_set<std::string> placed_;  // created in the target by this run
  // The source directory last asked about, its names by fold key; the list
  // is depth-first, so its next changes are most often in the same one.
  std::optional<std::string> keyed_dir_;
  std::unordered_map<std::string, std::vector<std::string>> keyed_names_;
};

}  // namespace dorvex
