// Fixture builder for real trees on disk, and snapshots to compare them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace dorvex::test {

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Each helper aborts the test (ADD_FAILURE + return) on a failing call.
void make_dir(const std::string& path, mode_t mode = 0755);
// Creates the file (and missing parent directories) with these bytes.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
void make_symlink(const std::string& target, const std::string& path);
void make_fifo(const std::string& path);
// Sets the modification time (and access time) without following links.
void set_mtime(const std::string& path, int64_t seconds, long nanoseconds = 0);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds
void remove_tree(const std::string& path);

// A chain of directories below `root`, one level per name, made and
// reached through descriptors since its paths outgrow PATH_MAX.
// `visit(fd, level)` is called on each directory from `root` (level 0) down
// to the deepest (level names.size()), after that level was made.
using ChainVisit = std::function<void(int dir_fd, size_t level)>;
void make_chain(const std::string& root, const std::vector<std::string>& names,
                const ChainVisit& visit = {});
// `depth` levels named "d": the plain deep chain.
std::vector<std::string> chain_of(size_t depth);
// Creates the file `name` with these bytes in the directory open as `dir_fd`.
void write_file_at(int dir_fd, const std::string& name, const std::string& content,
                   mode_t mode = 0644);

// One entry of a snapshot: its kind, permission bits and contents (the bytes
// of a file, the target of a link).
struct Node {
  char kind;  // 'd' directory, 'f' regular file, 'l' symlink, 'p' fifo, 'o' other
  mode_t mode;
  std::string content;
  bool operator==(const Node&) const = default;
};
using Snapshot = std::map<std::string, Node>;
// How a failing comparison shows a node: kind, octal mode, the first bytes.
void PrintTo(const Node& node, std::ostream* out);

// Every entry below `root` (not following links), keyed by relative path.
Snapshot snapshot(const std::string& root);

}  // namespace dorvex::test
