// A file system mounted for one test (root only), unmounted at the end.
#pragma once

#include <string>

namespace dorvex::test {

class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::string& target, const char* type,
              unsigned long flags, const std::string& data);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool ok() const { return ok_; }
  // Why the mount failed.
  std::string error() const;
  bool remount(unsigned long flags, const std::string& data);

 private:
  std::string target_;
  bool ok_ = false;
  int error_ = 0;
};

// A tmpfs on the existing directory `dir`, with mount options such as
// "size=64k".
class ScopedTmpfs : public ScopedMount {
 public:
  ScopedTmpfs(const std::string& dir, const std::string& options)
      : ScopedMount("tmpfs", dir, "tmpfs", 0, options) {}
};

}  // namespace dorvex::test
