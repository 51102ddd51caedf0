// Whether a file system folds the case of names (exFAT, NTFS mounted to
// ignore case, a case-folding ext4 directory), learnt by asking it rather
// than by its type, and a scratch directory in which it says which
// spellings it takes for the same name. Knows nothing of backups.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix_fs.h"
#include "result.h"
#include "stop_signals.h"

namespace dorvex {

class NameFolding {
 public:
  // Creates a scratch directory `probe_name` in `dir` (one left by a killed
  // run is emptied of empty directories and taken) and looks it up with its
  // letters in upper case. It stays, for same_name, when the lookup finds it
  // (names fold); otherwise it goes at once. Only an empty one is removed.
  // The caller picks a lower-case name that no entry it must keep can have.
  // While it stands, a stop signal removes it (stop_signals.h).
  static Result<NameFolding> probe(int dir, const std::string& probe_name);

  // A scratch directory that a killed run left: it goes, with the empty
  // directories in it, as a probe would take it; anything else stays.
  static void remove_left_behind(int dir, const std::string& probe_name);

  NameFolding(NameFolding&&) = default;
  NameFolding& operator=(NameFolding&&) = default;
  ~NameFolding();  // removes the scratch directory

  bool folds() const { return scratch_.valid(); }

  // The first of `candidates` that this file system takes for the same name
  // as `name`: `name` alone is created in the scratch directory and each
  // candidate looked up there. Only where names fold.
  Result<std::optional<size_t>> same_name(const std::string& name,
                                          const std::vector<std::string>& candidates);

 private:
  NameFolding(Fd parent, Fd scratch, std::string probe_name,
              std::unique_ptr<TemporaryFileMark> mark)
      : parent_(std::move(parent)),
        scratch_(std::move(scratch)),
        probe_name_(std::move(probe_name)),
        mark_(std::move(mark)) {}

  Fd parent_;
  Fd scratch_;  // valid only where names fold
  std::string probe_name_;
  // The scratch directory's, for the stop signals; declared last, so that
  // it is cleared once the destructor has removed the directory, while
  // parent_ is still open.
  std::unique_ptr<TemporaryFileMark> mark_;
};

// A key under which every two names that a case-folding file system may take
// for one fall together: each character's upper case, case-folded (the
// tables of exFAT and NTFS map characters one to one to upper case). Bytes
// that are not UTF-8 stand for themselves. It only chooses which names to ask
// the file system about; same_name decides.
std::string fold_key(std::string_view name);

// renameat within one directory: where names fold, gives an entry another
// spelling of its name.
Status respell_at(int dir, const char* stored, const char* wanted);

}  // namespace dorvex
