/*
 * Builds directory trees on the real file system, reads them back as comparable maps and removes
 * them. The makers that take a path create missing parents first, while make_chain and
 * write_file_at work from an open directory. Where a failing call is reported, it goes through
 * fail, which marks the test failed but lets it run on. TempDir hands its directory to remove_tree
 * when it goes out of scope.
 */
#include "support/tree.h"

#include "platform/posix_fs.h"
#include "support/path_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dorvex::test {

namespace {

// Reads errno, so it must still hold the failed call's value.
void fail(const std::string& what, const std::string& path) {
  ADD_FAILURE() << what << " " << path << ": " << std::strerror(errno);
}

void make_parents(const std::string& path) {
  // Starting at 1 skips the slash of an absolute path: "/t/a/b" makes "/t" and "/t/a" and leaves
  // "b" to the caller.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // The result is ignored because a parent often exists already; a real failure surfaces in the
    // caller's own call.
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

// `rel` is empty only at the root, which keeps a leading slash out of the keys. Each level holds
// its directory stream open while it recurses.
void snapshot_into(const std::string& root, const std::string& rel, Snapshot& out) {
  std::string dir_path = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dir_path.c_str());
  if (!dir) return fail("opendir", dir_path);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    std::string child = root + "/" + child_rel;
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) {
      fail("lstat", child);
      continue;
    }
    Node node{'o', static_cast<mode_t>(st.st_mode & 07777), {}};
    if (S_ISDIR(st.st_mode)) {
      node.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
      node.kind = 'f';
      // Read only for regular files: opening a fifo here would wait for a writer.
      node.content = read_file(child);
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = 'l';
      char target[4096];
      ssize_t n = readlink(child.c_str(), target, sizeof target);
      // readlink adds no terminating null, so the length comes from its result.
      node.content.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
      // Linux gives links no meaningful permission bits, so they stay out of comparisons.
      node.mode = 0;
    } else if (S_ISFIFO(st.st_mode)) {
      node.kind = 'p';
    }
    out[child_rel] = node;
    if (node.kind == 'd') snapshot_into(root, child_rel, out);
  }
  closedir(dir);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/dorvex-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (!mkdtemp(pattern.data())) fail("mkdtemp", pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  remove_tree(path_);
}

void make_dir(const std::string& path, mode_t mode) {
  make_parents(path);
  if (mkdir(path.c_str(), mode) != 0) return fail("mkdir", path);
  // mkdir's mode is cut by the umask: under 022, 0777 would become 0755. chmod sets it exactly.
  chmod(path.c_str(), mode);
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  make_parents(path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("open", path);
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fail("write", path);
  }
  // open applies `mode` only to a new file, and less the umask; this sets it exactly for an
  // existing one too.
  fchmod(fd, mode);
  close(fd);
}

std::vector<std::string> chain_of(size_t depth) {
  return std::vector<std::string>(depth, "d");
}

// Holds only the current directory open, plus the next one briefly, so depth costs no descriptors.
// `visit` must not close or keep its descriptor. Two names give three visits, levels 0 to 2.
void make_chain(const std::string& root, const std::vector<std::string>& names,
                const ChainVisit& visit) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open", root);
  for (size_t level = 0;; ++level) {
    if (visit) visit(fd, level);
    if (level == names.size()) break;
    const char* name = names[level].c_str();
    if (::mkdirat(fd, name, 0755) != 0) fail("mkdirat", name);
    int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return fail("openat at level " + std::to_string(level + 1), name);
    fd = next;
  }
  ::close(fd);
}

// Unlike write_file, it leaves the mode subject to the umask.
void write_file_at(int dir_fd, const std::string& name, const std::string& content, mode_t mode) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("openat", name);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fail("write", name);
  }
  ::close(fd);
}

void make_symlink(const std::string& target, const std::string& path) {
  make_parents(path);
  if (symlink(target.c_str(), path.c_str()) != 0) fail("symlink", path);
}

void make_fifo(const std::string& path) {
  make_parents(path);
  if (mkfifo(path.c_str(), 0644) != 0) fail("mkfifo", path);
}

void set_mtime(const std::string& path, int64_t seconds, long nanoseconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                       {static_cast<time_t>(seconds), nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", path);
}

// A file that cannot be opened reads as an empty string, with no failure recorded.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
  if (path.empty() || !exists(path)) return;
  // Directories made unreadable by a test must be opened up before removal.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, FTW*) {
        // Adds owner access and keeps the other bits: 0050 becomes 0750. FTW_PHYS keeps the walk
        // from changing what links point to.
        if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      64, FTW_PHYS);
  struct stat st;
  // A link or file given as `path` is unlinked itself, never its target.
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  // Relative to directory descriptors, so trees deeper than PATH_MAX go too;
  // it holds one descriptor per level.
  raise_fd_limit();
  if (remove_dir_tree(path).ok()) return;
  // Fallback by path: FTW_DEPTH visits contents before their directory, since remove takes only
  // empty ones. Returning 0 carries on past failures.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        remove(p);
        return 0;
      },
      64, FTW_PHYS | FTW_DEPTH);
}

// Unprintable bytes show as dots. Content of 50 bytes shows its first 40 and then the total size.
void PrintTo(const Node& node, std::ostream* out) {
  std::string shown = node.content.substr(0, 40);
  for (char& c : shown)
    if (c < ' ' || c > '~') c = '.';
  *out << node.kind << ' ' << std::oct << node.mode << std::dec << " \"" << shown
       << (node.content.size() > 40 ? "...\" (" + std::to_string(node.content.size()) + " bytes)"
                                    : "\"");
}

// The root itself gets no entry, so an empty directory gives an empty map and the root's own mode
// is not compared.
Snapshot snapshot(const std::string& root) {
  Snapshot out;
  snapshot_into(root, "", out);
  return out;
}

}  // namespace dorvex::test
