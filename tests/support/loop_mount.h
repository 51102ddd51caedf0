// A real file system mounted for one test: an image file made with the file
// system's own mkfs, attached to a loop device and mounted by the kernel or by
// its FUSE driver (tmpfs needs neither). Unmounted and detached again when the
// fixture goes. Needs root and the tools; otherwise it reports why not, so the
// test can skip with that reason.
#pragma once

#include <cstdint>
#include <string>

#include "support/tree.h"

namespace dorvex::test {

enum class FsKind { tmpfs, ext4, xfs, btrfs, exfat, ntfs, ntfs_ignore_case };

// What a test may expect of each kind as mounted here.
struct FsTraits {
  const char* name;
  bool keeps_modes;  // chmod'ed permission bits read back as set
  bool has_holes;    // a file can be sparse
  bool folds_case;   // "a" and "A" name the same entry
};
const FsTraits& traits(FsKind kind);

// Every kind, for tests that run on each.
inline constexpr FsKind kAllFsKinds[] = {FsKind::tmpfs,           FsKind::ext4,  FsKind::xfs,
                                         FsKind::btrfs,           FsKind::exfat, FsKind::ntfs,
                                         FsKind::ntfs_ignore_case};

class LoopMount {
 public:
  // size_bytes 0 picks a size the kind's mkfs accepts (the image is sparse).
  explicit LoopMount(FsKind kind, uint64_t size_bytes = 0);
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Empty when mounted; otherwise why not (tool missing, not root, mount failed).
  const std::string& skip_reason() const { return skip_reason_; }
  bool mounted() const { return skip_reason_.empty(); }
  // The mount point.
  const std::string& path() const { return mount_point_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return mount_point_ + "/" + relative; }
  // The image file the loop device serves, for a test that copies what the
  // device holds; empty for tmpfs.
  const std::string& image() const { return image_; }
  FsKind kind() const { return kind_; }
  const FsTraits& traits() const { return test::traits(kind_); }

 private:
  bool make_image(uint64_t size_bytes);
  bool attach_loop();
  bool run_mkfs();
  bool mount_it();
  void unmount();

  FsKind kind_;
  TempDir scratch_;  // holds the image and the mount point
  std::string image_;
  std::string device_;
  std::string mount_point_;
  std::string skip_reason_;
  bool is_mounted_ = false;
};

}  // namespace dorvex::test
