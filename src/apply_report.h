// What the apply says while it works: the progress line and the warnings of
// target steps that failed, in list order, each change once it is carried
// out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/io_error.h"

namespace dorvex {

// A target step that failed; the change's index step was skipped.
struct TargetWarning {
  enum class Kind : uint8_t { CreateDir, CopyFile, RemoveFile, RemoveDir };

  Kind kind;
  std::string target_path;
  // The source path of a copy, the index path of a removal; empty otherwise.
  std::string other_path;
  IoError error;

  bool operator==(const TargetWarning&) const = default;
};

// Hears of every change of the list, in list order, when it is carried out:
// its index step done (or skipped after a target failure). Target steps may
// run ahead of that; what they leave is told here, at this point, so the
// account reads the same however the work was batched.
class ApplyReporter {
 public:
  virtual ~ApplyReporter() = default;
  virtual void started(uint64_t total) = 0;
  // `done` counts the changes carried out so far, this one included.
  virtual void carried_out(uint64_t done, const TargetWarning* warning) = 0;
  // An index step failed: nothing more will be carried out.
  virtual void stopped() = 0;
  virtual void finished() = 0;
};

// The 80-column progress line and the warnings, on standard error.
class StderrReporter : public ApplyReporter {
 public:
  void started(uint64_t total) override;
  void carried_out(uint64_t done, const TargetWarning* warning) override;
  void stopped() override;
  void finished() override;

 private:
  void draw(uint64_t done);

  uint64_t total_ = 0;
  uint64_t digits_ = 1;
  uint64_t width_ = 73;
};

}  // namespace dorvex
