// Random trees for the reliability suites: a generator with directories,
// files of many sizes and modes, and links to files; a second generation
// that edits, deletes and swaps kinds; and the checks that say whether the
// index and the target tell the truth about the source.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/tree.h"

namespace dorvex::reliability {

inline std::string join(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

inline std::string child_of(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

inline std::string parent_of(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

inline int depth_of(const std::string& rel) {
  return rel.empty() ? 0 : 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  uint64_t below(uint64_t n) { return n == 0 ? 0 : engine_() % n; }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(engine_());
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

// Entries below `root` in name order, each with its own status (links not
// followed); directories before their contents.
struct Entry {
  std::string rel;
  struct stat st;
};

inline void walk_into(const std::string& root, const std::string& rel, std::vector<Entry>& out) {
  DIR* dir = opendir(join(root, rel).c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    Entry entry{child, {}};
    if (lstat(join(root, child).c_str(), &entry.st) != 0) continue;
    out.push_back(entry);
    if (S_ISDIR(entry.st.st_mode)) walk_into(root, child, out);
  }
}

inline std::vector<Entry> walk(const std::string& root) {
  std::vector<Entry> out;
  walk_into(root, "", out);
  return out;
}

// ---------------------------------------------------------------------------
// Generator

struct TreeShape {
  int dirs = 60;
  int files = 2000;
  int links = 20;
  int max_depth = 4;
};

inline constexpr int64_t kFirstAge = 1'600'000'000;
inline constexpr int64_t kSecondAge = 1'700'000'000;

class TreeWriter {
 public:
  TreeWriter(std::string root, uint64_t seed) : root_(std::move(root)), rng_(seed) {}

  Rng& rng() { return rng_; }

  std::string content() {
    uint64_t roll = rng_.below(100);
    size_t size = roll < 8    ? 0
                  : roll < 75 ? rng_.below(2048)
                  : roll < 97 ? 2048 + rng_.below(30000)
                              : 65536 + rng_.below(200000);
    return rng_.bytes(size);
  }

  mode_t mode() {
    static constexpr mode_t kModes[] = {0644, 0644, 0644, 0600, 0640, 0755, 0700, 0444, 02750};
    return kModes[rng_.below(std::size(kModes))];
  }

  void file(const std::string& rel, int64_t age_base) {
    std::string path = join(root_, rel);
    chmod(path.c_str(), 0600);  // a read-only file is rewritten in place as root would
    test::write_file(path, content(), 0600);
    chmod(path.c_str(), mode());
    test::set_mtime(path, age_base + static_cast<int64_t>(rng_.below(1'000'000)));
  }

  void dir(const std::string& rel) { mkdir(join(root_, rel).c_str(), 0755); }

  // A relative link from `rel` to the regular file `target_rel`.
  void link(const std::string& rel, const std::string& target_rel, int64_t age_base) {
    std::string up;
    for (int i = 1; i < depth_of(rel); ++i) up += "../";
    std::string path = join(root_, rel);
    test::make_symlink(up + target_rel, path);
    test::set_mtime(path, age_base + static_cast<int64_t>(rng_.below(1'000'000)));
  }

 private:
  std::string root_;
  Rng rng_;
};

inline void generate_tree(const std::string& root, const TreeShape& shape, uint64_t seed) {
  test::make_dir(root);
  TreeWriter writer(root, seed);
  Rng& rng = writer.rng();
  std::vector<std::string> dirs = {""};
  for (int i = 0; i < shape.dirs; ++i) {
    std::string parent;
    do parent = dirs[rng.below(dirs.size())];
    while (depth_of(parent) >= shape.max_depth);
    std::string rel = child_of(parent, "d" + std::to_string(i));
    writer.dir(rel);
    dirs.push_back(rel);
  }
  std::vector<std::string> files;
  for (int i = 0; i < shape.files; ++i) {
    std::string parent = dirs[rng.below(dirs.size())];
    std::string name = (i % 97 == 0 ? "f " : "f") + std::to_string(i);
    std::string rel = child_of(parent, name);
    writer.file(rel, kFirstAge);
    files.push_back(rel);
  }
  for (int i = 0; i < shape.links && !files.empty(); ++i) {
    std::string parent = dirs[rng.below(dirs.size())];
    std::string name = "l" + std::to_string(i);
    writer.link(child_of(parent, name), files[rng.below(files.size())], kFirstAge);
  }
}

// Removes every link that no longer leads to a regular file, so each run
// can converge (a dangling link gives a copy warning on every run).
inline void drop_dangling_links(const std::string& root) {
  for (const Entry& entry : walk(root)) {
    if (!S_ISLNK(entry.st.st_mode)) continue;
    struct stat target;
    std::string path = join(root, entry.rel);
    if (stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) unlink(path.c_str());
  }
}

// The second generation: edits, deletions, new entries and kind swaps
// (file to directory, directory to file, file to link).
inline void mutate_tree(const std::string& root, uint64_t seed) {
  TreeWriter writer(root, seed);
  Rng& rng = writer.rng();
  std::vector<Entry> entries = walk(root);
  std::vector<std::string> gone;  // subtrees already removed
  auto removed = [&](const std::string& rel) {
    for (const std::string& g : gone) {
      if (rel == g || rel.rfind(g + "/", 0) == 0) return true;
    }
    return false;
  };
  // A link is compared by its own status, so a backed-up link keeps the
  // contents its file had then; files behind links stay as they are.
  std::vector<std::string> pinned;
  for (const Entry& entry : entries) {
    if (!S_ISLNK(entry.st.st_mode)) continue;
    char target[4096];
    ssize_t n = readlink(join(root, entry.rel).c_str(), target, sizeof target);
    std::string rel(target, n > 0 ? static_cast<size_t>(n) : 0);
    while (rel.rfind("../", 0) == 0) rel.erase(0, 3);
    pinned.push_back(rel);
  }
  auto is_pinned = [&](const std::string& rel) {
    return std::find(pinned.begin(), pinned.end(), rel) != pinned.end();
  };
  int new_files = 0;
  for (const Entry& entry : entries) {
    if (removed(entry.rel)) continue;
    std::string path = join(root, entry.rel);
    uint64_t roll = rng.below(1000);
    if (S_ISDIR(entry.st.st_mode)) {
      if (roll < 40) {  // gone with all it holds
        test::remove_tree(path);
        gone.push_back(entry.rel);
      } else if (roll < 70) {  // a directory becomes a file
        test::remove_tree(path);
        gone.push_back(entry.rel);
        writer.file(entry.rel, kSecondAge);
      } else if (roll < 150) {
        writer.file(entry.rel + "/n" + std::to_string(new_files++), kSecondAge);
      }
      continue;
    }
    if (roll < 100) {
      if (!is_pinned(entry.rel)) writer.file(entry.rel, kSecondAge);  // new contents, new time
    } else if (roll < 150) {
      unlink(path.c_str());
    } else if (roll < 175) {  // a file becomes a directory
      unlink(path.c_str());
      gone.push_back(entry.rel);
      writer.dir(entry.rel);
      for (int i = 0; i < 2; ++i) writer.file(entry.rel + "/n" + std::to_string(i), kSecondAge);
    } else if (roll < 180 && S_ISREG(entry.st.st_mode)) {  // a file becomes a link to another
      for (const Entry& other : entries) {
        if (S_ISREG(other.st.st_mode) && other.rel != entry.rel && !removed(other.rel)) {
          unlink(path.c_str());
          writer.link(entry.rel, other.rel, kSecondAge);
          break;
        }
      }
    } else if (roll < 240) {
      writer.file(entry.rel + "-new", kSecondAge);
    }
  }
  drop_dangling_links(root);
}

// ---------------------------------------------------------------------------
// Checks

inline std::string slurp(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  close(fd);
  return out;
}

// The index record of an entry as the program writes it.
inline std::string record_of(const struct stat& st) {
  std::string text = "Len=" + std::to_string(st.st_size) + "\n";
  if (st.st_mtim.tv_sec >= 0) text += "Age=" + std::to_string(st.st_mtim.tv_sec) + "\n";
  return text;
}

// The status an entry is recorded by: its own, or for a link to a regular
// file that file's (what its copy holds).
inline struct stat recorded_status(const std::string& root, const Entry& entry) {
  struct stat followed;
  if (S_ISLNK(entry.st.st_mode) && stat(join(root, entry.rel).c_str(), &followed) == 0 &&
      S_ISREG(followed.st_mode))
    return followed;
  return entry.st;
}

inline bool index_holds(const std::string& index_path, const std::string& record) {
  struct stat st;
  return lstat(index_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && slurp(index_path) == record;
}

// Empty when the target holds the source's bytes and permission bits at `rel`.
inline std::string copy_mismatch(const std::string& src, const std::string& dst,
                                 const std::string& rel) {
  struct stat source_st, target_st;
  if (stat(join(src, rel).c_str(), &source_st) != 0) return "source unreadable";
  if (lstat(join(dst, rel).c_str(), &target_st) != 0) return "target missing";
  if (!S_ISREG(target_st.st_mode)) return "target not a regular file";
  if ((source_st.st_mode & 07777) != (target_st.st_mode & 07777)) return "permission bits differ";
  if (slurp(join(src, rel)) != slurp(join(dst, rel))) return "bytes differ";
  return {};
}

// Wherever the index holds a record equal to the source entry's current
// record, the target must hold the source's bytes and permission bits.
inline std::vector<std::string> invariant_violations(const std::string& src, const std::string& idx,
                                                     const std::string& dst) {
  std::vector<std::string> out;
  for (const Entry& entry : walk(src)) {
    if (S_ISDIR(entry.st.st_mode)) continue;
    if (!index_holds(join(idx, entry.rel), record_of(recorded_status(src, entry)))) continue;
    std::string why = copy_mismatch(src, dst, entry.rel);
    if (!why.empty()) out.push_back(entry.rel + ": " + why);
  }
  return out;
}

// Empty when index and target mirror the source: every directory, every
// record, every file's bytes and permission bits (links to files as their
// contents), and nothing else in either tree.
inline std::vector<std::string> mirror_differences(const std::string& src, const std::string& idx,
                                                   const std::string& dst) {
  std::vector<std::string> out;
  std::vector<Entry> source = walk(src);
  for (const Entry& entry : source) {
    struct stat st;
    bool is_dir = S_ISDIR(entry.st.st_mode);
    if (is_dir) {
      if (lstat(join(idx, entry.rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out.push_back(entry.rel + ": no index directory");
      }
      if (lstat(join(dst, entry.rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out.push_back(entry.rel + ": no target directory");
      }
      continue;
    }
    if (!index_holds(join(idx, entry.rel), record_of(recorded_status(src, entry)))) {
      out.push_back(entry.rel + ": index record differs");
    }
    std::string why = copy_mismatch(src, dst, entry.rel);
    if (!why.empty()) out.push_back(entry.rel + ": " + why);
  }
  auto extras = [&](const std::string& root, const char* which) {
    for (const Entry& entry : walk(root)) {
      struct stat st;
      bool present = lstat(join(src, entry.rel).c_str(), &st) == 0 &&
                     S_ISDIR(st.st_mode) == S_ISDIR(entry.st.st_mode);
      if (!present) out.push_back(entry.rel + ": extra entry in the " + which);
    }
  };
  extras(idx, "index");
  extras(dst, "target");
  return out;
}

inline std::string describe(const std::vector<std::string>& problems) {
  std::string text;
  for (size_t i = 0; i < problems.size() && i < 20; ++i) text += "  " + problems[i] + "\n";
  if (problems.size() > 20) text += "  ... " + std::to_string(problems.size() - 20) + " more\n";
  return text;
}

// ---------------------------------------------------------------------------
// Runs

inline test::RunResult backup(const std::string& src, const std::string& idx,
                              const std::string& dst, std::vector<std::string> prefix = {},
                              const std::string& program = DORVEX_BIN) {
  test::RunOptions options;
  options.program = program;
  options.args = {src, idx, dst};
  options.stdin_bytes = "\n";
  options.prefix = std::move(prefix);
  options.timeout = std::chrono::milliseconds(120000);
  return test::run(options);
}

inline const std::string kNoChanges = "performing index diff...\ndone! found no changes.\n";

// Copies a tree with its modes, times and links (cp -a), replacing `to`.
inline void copy_tree(const std::string& from, const std::string& to) {
  test::remove_tree(to);
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return;
  test::RunOptions options;
  options.program = "/bin/cp";
  options.args = {"-a", from, to};
  test::RunResult result = test::run(options);
  EXPECT_EQ(result.status, 0) << "cp -a " << from << " " << to << ": " << result.err;
}

}  // namespace dorvex::reliability
