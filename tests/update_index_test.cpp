#include "update_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/term_output.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/privileges.h"
#include "support/seccomp.h"
#include "support/tree.h"

namespace dorvex {

void PrintTo(const IndexChange& change, std::ostream* out) {
  static const char* const kNames[] = {"AddDir", "AddFile", "RemoveFile", "RemoveDir"};
  *out << kNames[static_cast<int>(change.kind())] << " \"" << change.path() << "\"";
  if (change.kind() == IndexChangeKind::AddFile) {
    *out << " Len=" << change.record().Len;
    if (change.record().Age) *out << " Age=" << *change.record().Age;
  }
}

namespace {

using Kind = IndexChangeKind;
constexpr size_t kNone = static_cast<size_t>(-1);
const std::string kInfo =
    "[info] source contains index, but index will not be part of the backup.\n";

bool is_removal(Kind kind) {
  return kind == Kind::RemoveFile || kind == Kind::RemoveDir;
}

void check_path_form(const IndexChange& change) {
  const std::string& path = change.path();
  if (path.empty()) {
    EXPECT_EQ(change.kind(), Kind::AddDir) << "only AddDir names the root";
    return;
  }
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = std::min(path.find('/', begin), path.size());
    std::string part = path.substr(begin, end - begin);
    EXPECT_TRUE(!part.empty() && part != "." && part != "..") << "bad component in " << path;
    begin = end + 1;
  }
}

// The ordering invariants every list of the walk keeps: AddDir before
// everything below its path; per path at most one removal and one addition,
// the removal first and directly followed by the addition of the other kind;
// nothing below a RemoveDir. Linear in the total path length, so deep trees
// can be checked too.
void check_invariants(const ChangeList& changes) {
  struct PathInfo {
    PathInfo* parent = nullptr;
    size_t first_below = kNone;  // first change strictly below this path
    size_t removal = kNone;
    size_t addition = kNone;
  };
  std::unordered_map<std::string, PathInfo> paths;
  std::function<PathInfo*(const std::string&)> info_of = [&](const std::string& path) {
    auto [it, inserted] = paths.try_emplace(path);
    if (inserted && !path.empty()) {
      size_t slash = path.rfind('/');
      it->second.parent = info_of(slash == std::string::npos ? "" : path.substr(0, slash));
    }
    return &it->second;
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    check_path_form(changes[i]);
    PathInfo* info = info_of(changes[i].path());
    size_t& slot = is_removal(changes[i].kind()) ? info->removal : info->addition;
    EXPECT_EQ(slot, kNone) << "second removal or addition for " << changes[i].path();
    slot = i;
    EXPECT_TRUE(info->addition == kNone || info->removal == kNone || info->removal < i)
        << "addition before removal for " << changes[i].path();
    for (PathInfo* up = info->parent; up && up->first_below == kNone; up = up->parent) {
      up->first_below = i;
    }
  }
  for (const auto& [path, info] : paths) {
    if (info.addition != kNone && changes[info.addition].kind() == Kind::AddDir) {
      EXPECT_TRUE(info.first_below == kNone || info.first_below > info.addition)
          << "change below " << path << " before its AddDir";
    }
    if (info.removal == kNone) continue;
    Kind removal = changes[info.removal].kind();
    if (removal == Kind::RemoveDir) {
      EXPECT_EQ(info.first_below, kNone) << "change below removed directory " << path;
    }
    if (info.addition == kNone) continue;
    EXPECT_EQ(info.addition, info.removal + 1) << "kind change of " << path << " not adjacent";
    EXPECT_EQ(changes[info.addition].kind(),
              removal == Kind::RemoveDir ? Kind::AddFile : Kind::AddDir)
        << path;
  }
}

// The engine the tests of the current case run on.
WalkEngine engine = WalkEngine::Sync;

// The walk on that engine. A child whose limits leave no room for a queue
// walks synchronously, as the program would.
Result<ChangeList> walk_now(const std::string& source, const std::string& index) {
  std::optional<Result<ChangeList>> result = perform_index_diff_with(engine, source, index);
  if (!result) return *perform_index_diff_with(WalkEngine::Sync, source, index);
  return std::move(*result);
}

struct Diff {
  ChangeList changes;
  std::string err;
};

// Runs the walk, which must succeed, and checks its list.
Diff diff(const std::string& source, const std::string& index) {
  err_stream().start_capture();
  Result<ChangeList> result = walk_now(source, index);
  std::string err = err_stream().take_captured();
  if (!result.ok()) {
    ADD_FAILURE() << "walk failed: " << result.error().short_form();
    return {{}, err};
  }
  check_invariants(result.value());
  return {std::move(result).value(), err};
}

IoError diff_error(const std::string& source, const std::string& index) {
  Result<ChangeList> result = walk_now(source, index);
  if (result.ok()) {
    ADD_FAILURE() << "walk succeeded with " << result.value().size() << " changes";
    return IoError::message("no error");
  }
  return result.error();
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string join(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// The status an entry is recorded by: its own, or for a link to a regular
// file that file's.
struct stat recorded_stat(const std::string& path) {
  struct stat own = lstat_of(path), followed;
  if (S_ISLNK(own.st_mode) && stat(path.c_str(), &followed) == 0 && S_ISREG(followed.st_mode))
    return followed;
  return own;
}

// The AddFile the walk gives for `root`/`rel`.
IndexChange add_file(const std::string& root, const std::string& rel) {
  return IndexChange::AddFile(rel, IndexFile::new_from_metadata(recorded_stat(root + "/" + rel)));
}

std::string record_text(const struct stat& st) {
  return "Len=" + std::to_string(st.st_size) + "\nAge=" + std::to_string(st.st_mtim.tv_sec) + "\n";
}

// Names in the order the file system lists them.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  EXPECT_NE(stream, nullptr) << dir;
  if (!stream) return names;
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

// Writes an index tree that matches `source` entry by entry.
void mirror(const std::string& source, const std::string& index) {
  test::make_dir(index);
  for (const std::string& name : listing_order(source)) {
    struct stat st = lstat_of(source + "/" + name);
    if (S_ISDIR(st.st_mode)) {
      mirror(source + "/" + name, index + "/" + name);
    } else {
      test::write_file(index + "/" + name, record_text(recorded_stat(source + "/" + name)));
    }
  }
}

// What the walk gives for `source`/`rel` when the index holds nothing of it.
void append_first_backup(const std::string& source, const std::string& rel, ChangeList& out) {
  out.push_back(IndexChange::AddDir(rel));
  std::string dir = rel.empty() ? source : source + "/" + rel;
  for (const std::string& name : listing_order(dir)) {
    if (S_ISDIR(lstat_of(dir + "/" + name).st_mode)) {
      append_first_backup(source, join(rel, name), out);
    } else {
      out.push_back(add_file(source, join(rel, name)));
    }
  }
}

ChangeList first_backup(const std::string& source) {
  ChangeList out;
  append_first_backup(source, "", out);
  return out;
}

using Seen = std::vector<std::pair<Kind, std::string>>;

Seen kinds_and_paths(const ChangeList& changes) {
  Seen seen;
  for (const IndexChange& change : changes) seen.emplace_back(change.kind(), change.path());
  return seen;
}

// The outcome of a walk run in a child process.
struct ChildOutcome {
  bool ok = false;
  int error = 0;
  Seen changes;
};

// Runs `walk` in a forked child after `setup` (dropping privileges,
// lowering limits), so the test process keeps its own.
ChildOutcome run_in_child(const std::function<bool()>& setup,
                          const std::function<Result<ChangeList>()>& walk) {
  test::ChildResult child = test::in_child([&] {
    if (!setup()) _exit(2);
    Result<ChangeList> result = walk();
    std::string bytes = result.ok() ? "ok" : "err " + std::to_string(result.error().code());
    bytes += '\0';
    if (result.ok()) {
      for (const IndexChange& change : result.value()) {
        bytes += static_cast<char>('0' + static_cast<int>(change.kind()));
        bytes += change.path();
        bytes += '\0';
      }
    }
    return bytes;
  });
  EXPECT_EQ(child.status, 0) << "child status";
  const std::string& bytes = child.output;
  ChildOutcome outcome;
  std::vector<std::string> fields;
  for (size_t begin = 0, end; (end = bytes.find('\0', begin)) != std::string::npos;
       begin = end + 1) {
    fields.push_back(bytes.substr(begin, end - begin));
  }
  if (fields.empty()) return outcome;
  outcome.ok = fields[0] == "ok";
  if (!outcome.ok && fields[0].size() > 4) outcome.error = std::stoi(fields[0].substr(4));
  ChangeList rebuilt;
  for (size_t i = 1; i < fields.size(); ++i) {
    Kind kind = static_cast<Kind>(fields[i][0] - '0');
    std::string path = fields[i].substr(1);
    outcome.changes.emplace_back(kind, path);
    switch (kind) {
      case Kind::AddDir:
        rebuilt.push_back(IndexChange::AddDir(path));
        break;
      case Kind::AddFile:
        rebuilt.push_back(IndexChange::AddFile(path, {}));
        break;
      case Kind::RemoveFile:
        rebuilt.push_back(IndexChange::RemoveFile(path));
        break;
      case Kind::RemoveDir:
        rebuilt.push_back(IndexChange::RemoveDir(path));
        break;
    }
  }
  check_invariants(rebuilt);
  return outcome;
}

ChildOutcome walk_in_child(const std::string& source, const std::string& index,
                           const std::function<bool()>& setup) {
  return run_in_child(setup, [&] { return walk_now(source, index); });
}

// Changes the working directory for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(get_current_dir_name()) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() {
    EXPECT_EQ(chdir(saved_), 0);
    free(saved_);
  }

 private:
  char* saved_;
};

const WalkEngine kEngines[] = {WalkEngine::Sync, WalkEngine::Threads};

std::string engine_name(const testing::TestParamInfo<WalkEngine>& info) {
  static const char* const kNames[] = {"Sync", "Threads"};
  return kNames[static_cast<int>(info.param)];
}

// Every walk test runs on every engine.
class UpdateIndex : public testing::TestWithParam<WalkEngine> {
 protected:
  void SetUp() override { engine = GetParam(); }
  void TearDown() override { engine = WalkEngine::Sync; }

  test::TempDir tmp;
  std::string src = tmp / "src";
  std::string idx = tmp / "idx";
};

TEST(IndexPosition, ComparesPathsComponentByComponent) {
  struct Case {
    const char* source;
    const char* index;
    std::optional<std::string> position;
  };
  const Case cases[] = {
      {"data", "data/.idx", ".idx"},
      {"data", "data//./.idx/", ".idx"},
      {"data/", "data/.idx", ".idx"},
      {"a/./b", "a/b/c/d", "c/d"},
      {"data", "data", ""},
      {"data", "data/.", ""},
      {"/a//b/", "/a/b", ""},
      {".", "./x", "x"},
      {"./data", "./data/x", "x"},
      {"./data", "data/.idx", std::nullopt},
      {"data", "./data/.idx", std::nullopt},
      {".", "x", std::nullopt},
      {"/a/b", "a/b/c", std::nullopt},
      {"a", "a/../a/x", "../a/x"},
      {"a", "ab/x", std::nullopt},
      {"a/b", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_position(c.source, c.index), c.position) << c.source << " | " << c.index;
  }
}

TEST_P(UpdateIndex, WorkedExample) {
  test::write_file(src + "/notes.txt", "notes, now longer");
  test::write_file(src + "/photos/a.jpg", "a");
  test::write_file(src + "/photos/trips/b.jpg", "b");
  test::write_file(src + "/letters", "a letter");
  test::write_file(idx + "/notes.txt", "Len=5\nAge=100\n");
  test::write_file(idx + "/letters/old", "Len=1\nAge=1\n");
  test::write_file(idx + "/old.txt", "Len=1\nAge=1\n");
  test::write_file(idx + "/olddir/x", "Len=1\nAge=1\n");

  ChangeList expected;
  for (const std::string& name : listing_order(src)) {
    if (name == "notes.txt") expected.push_back(add_file(src, "notes.txt"));
    if (name == "letters") {
      expected.push_back(IndexChange::RemoveDir("letters"));
      expected.push_back(add_file(src, "letters"));
    }
    if (name != "photos") continue;
    expected.push_back(IndexChange::AddDir("photos"));
    for (const std::string& sub : listing_order(src + "/photos")) {
      if (sub == "a.jpg") expected.push_back(add_file(src, "photos/a.jpg"));
      if (sub != "trips") continue;
      expected.push_back(IndexChange::AddDir("photos/trips"));
      expected.push_back(add_file(src, "photos/trips/b.jpg"));
    }
  }
  Diff result = diff(src, idx);
  ASSERT_EQ(result.changes.size(), expected.size() + 2);
  EXPECT_EQ(ChangeList(result.changes.begin(), result.changes.end() - 2), expected);
  std::set<std::pair<Kind, std::string>> vanished;
  for (auto it = result.changes.end() - 2; it != result.changes.end(); ++it) {
    IndexChange change = *it;
    vanished.emplace(change.kind(), change.path());
  }
  EXPECT_EQ(vanished, (std::set<std::pair<Kind, std::string>>{{Kind::RemoveFile, "old.txt"},
                                                              {Kind::RemoveDir, "olddir"}}));
  EXPECT_EQ(result.err, "");
}

TEST_P(UpdateIndex, VanishedEntriesCloseTheirDirectorysSection) {
  test::write_file(src + "/a/keep", "k");
  test::write_file(src + "/b", "changed");
  mirror(src, idx);
  test::write_file(idx + "/a/gone", "Len=1\nAge=1\n");
  test::make_dir(idx + "/gone_dir");
  test::write_file(idx + "/b", "Len=1\nAge=1\n");

  ChangeList expected;
  for (const std::string& name : listing_order(src)) {
    if (name == "a") expected.push_back(IndexChange::RemoveFile("a/gone"));
    if (name == "b") expected.push_back(add_file(src, "b"));
  }
  expected.push_back(IndexChange::RemoveDir("gone_dir"));
  EXPECT_EQ(diff(src, idx).changes, expected);
}

TEST_P(UpdateIndex, UnchangedTreeGivesNoChanges) {
  test::write_file(src + "/top.txt", "top");
  test::write_file(src + "/docs/a.txt", "aaa");
  test::write_file(src + "/docs/deep/b.txt", "");
  test::make_dir(src + "/empty");
  test::make_symlink("top.txt", src + "/to_file");
  test::make_symlink("docs", src + "/to_dir");
  test::make_symlink("nowhere", src + "/dangling");
  test::make_fifo(src + "/pipe");
  test::write_file(src + "/caf\xe9", "latin-1 name");
  test::set_mtime(src + "/top.txt", 1'000'000'000, 200'000'000);
  mirror(src, idx);
  Diff first = diff(src, idx);
  EXPECT_EQ(first.changes, ChangeList{});
  EXPECT_EQ(first.err, "");

  // Directory times are not compared; a file's time counts in whole seconds.
  for (const char* dir : {"", "/docs", "/docs/deep", "/empty"}) {
    test::set_mtime(src + dir, 123'456'789);
  }
  test::set_mtime(src + "/top.txt", 1'000'000'000, 900'000'000);
  EXPECT_EQ(diff(src, idx).changes, ChangeList{});
}

TEST_P(UpdateIndex, IndexThatCannotBeListedAddsTheWholeSource) {
  test::write_file(src + "/a", "1");
  test::write_file(src + "/d/b", "22");
  test::write_file(src + "/d/e/c", "333");
  test::make_symlink("d", src + "/link");
  ChangeList expected = first_backup(src);
  ASSERT_EQ(expected.front(), IndexChange::AddDir(""));

  EXPECT_EQ(diff(src, idx).changes, expected) << "missing index root";
  test::write_file(idx, "a file, not a directory");
  EXPECT_EQ(diff(src, idx).changes, expected) << "file as index root";
}

TEST_P(UpdateIndex, IndexRootThroughALinkIsFollowed) {
  test::write_file(src + "/a", "1");
  mirror(src, idx);
  test::make_symlink(idx, tmp / "idx_link");
  EXPECT_EQ(diff(src, tmp / "idx_link").changes, ChangeList{});
}

TEST_P(UpdateIndex, IndexEqualToSourceIsSkippedWhole) {
  test::write_file(src + "/a", "1");
  for (const std::string& index : {src, src + "/", src + "//.", src + "/./"}) {
    Diff result = diff(src, index);
    EXPECT_EQ(result.changes, ChangeList{}) << index;
    EXPECT_EQ(result.err, kInfo) << index;
  }
  // Nothing is listed or read: not even a missing root fails.
  Diff missing = diff(tmp / "nothing", tmp / "nothing/");
  EXPECT_EQ(missing.changes, ChangeList{});
  EXPECT_EQ(missing.err, kInfo);
}

TEST_P(UpdateIndex, IndexInsideSourceIsLeftOut) {
  test::write_file(src + "/a", "1");
  test::write_file(src + "/sub/b", "2");
  std::string copy = tmp / "copy";
  mirror(src, copy);
  ScopedCwd cwd(tmp.path());
  struct Case {
    std::string source;
    std::string index;
  };
  const Case cases[] = {
      {src, src + "/.idx"},    {src + "/", src + "//./.idx/"}, {"src", "src/.idx"},
      {"./src", "./src/.idx"}, {src, src + "/sub/.idx"},
  };
  for (const Case& c : cases) {
    std::string index_dir = c.index;
    ASSERT_EQ(system(("cp -a copy '" + index_dir + "'").c_str()), 0);
    Diff result = diff(c.source, c.index);
    EXPECT_EQ(result.changes, ChangeList{}) << c.index;
    EXPECT_EQ(result.err, kInfo) << c.index;
    test::remove_tree(index_dir);
  }
  // Around the index everything is still compared.
  ASSERT_EQ(system("cp -a copy src/.idx"), 0);
  test::write_file(src + "/new", "n");
  Diff changed = diff(src, src + "/.idx");
  EXPECT_EQ(changed.changes, ChangeList{add_file(src, "new")});
  EXPECT_EQ(changed.err, kInfo);
}

// The same directory named another way is still the index: its files are
// never taken for source files, nor the source's for index files.
TEST_P(UpdateIndex, IndexEqualToSourceNamedAnotherWayIsSkippedWhole) {
  test::write_file(src + "/a", "1");
  test::write_file(src + "/sub/b", "2");
  test::make_symlink("src", tmp / "link");
  test::make_symlink(".", src + "/self");
  ScopedCwd cwd(tmp.path());
  struct Case {
    std::string source;
    std::string index;
  };
  const Case cases[] = {
      {"src", ".//src//./"}, {"./src", "src"},      {src, "src"},       {"src", src},
      {"src", "link"},       {"link", "src"},       {"src", "link/"},   {"src", "src/sub/.."},
      {"src", "src/self"},   {tmp / "link", "src"}, {"link", "./link"},
  };
  for (const Case& c : cases) {
    Diff result = diff(c.source, c.index);
    EXPECT_EQ(result.changes, ChangeList{}) << c.source << " | " << c.index;
    EXPECT_EQ(result.err, kInfo) << c.source << " | " << c.index;
  }
}

TEST_P(UpdateIndex, IndexInsideSourceNamedAnotherWayIsLeftOut) {
  test::write_file(src + "/a", "1");
  test::write_file(src + "/sub/b", "2");
  test::make_symlink("src", tmp / "link");
  test::make_symlink(".idx", src + "/to_idx");
  mirror(src, tmp / "copy");
  ScopedCwd cwd(tmp.path());
  struct Case {
    std::string source;
    std::string index;
  };
  const Case cases[] = {
      {"./src", "src/.idx"},       {"src", "./src/.idx"}, {src, "src/.idx"},
      {"src", src + "/.idx"},      {"src", "link/.idx"},  {"link", "src/.idx"},
      {"src", "src/sub/../.idx"},  {"src", "src/to_idx"}, {"src", "src/to_idx/"},
      {"src", tmp / "link/.idx/"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(system("cp -a copy src/.idx"), 0);
    Diff result = diff(c.source, c.index);
    EXPECT_EQ(result.changes, ChangeList{}) << c.source << " | " << c.index;
    EXPECT_EQ(result.err, kInfo) << c.source << " | " << c.index;
    test::remove_tree(tmp / "src/.idx");
  }
  // Around the index everything is still compared.
  ASSERT_EQ(system("cp -a copy src/sub/.idx"), 0);
  test::write_file(src + "/sub/new", "n");
  Diff changed = diff("src", "link/sub/.idx");
  EXPECT_EQ(changed.changes, ChangeList{add_file(src, "sub/new")});
  EXPECT_EQ(changed.err, kInfo);
}

// The index root would list the way down to the source as an entry the
// source root lacks, and the run would remove the source: refused.
TEST_P(UpdateIndex, SourceInsideTheIndexIsRefused) {
  test::write_file(idx + "/deep/down/src/a", "1");
  test::write_file(idx + "/other", "Len=0\n");
  for (const std::string& source : {idx + "/deep/down/src", idx + "/deep"}) {
    EXPECT_EQ(diff_error(source, idx), IoError::message("the source lies inside the index"))
        << source;
  }
  test::make_symlink(idx + "/deep/down/src", tmp / "link");
  EXPECT_EQ(diff_error(tmp / "link", idx).short_form(), "the source lies inside the index");
  // A sibling of the index is no descendant.
  test::write_file(tmp / "beside/a", "1");
  EXPECT_FALSE(diff(tmp / "beside", idx).changes.empty());
}

TEST_P(UpdateIndex, KindConflictsRemoveFirst) {
  test::write_file(src + "/now_dir/x", "x");
  test::write_file(src + "/now_file", "f");
  test::write_file(src + "/linked/z", "z");
  mirror(src, tmp / "elsewhere");
  test::make_dir(idx);
  test::write_file(idx + "/now_dir", "Len=1\nAge=1\n");
  test::write_file(idx + "/now_file/y", "Len=1\nAge=1\n");
  // A link where an index directory belongs is not followed, even when what
  // it points to would match.
  test::make_symlink(tmp / "elsewhere/linked", idx + "/linked");

  ChangeList expected;
  for (const std::string& name : listing_order(src)) {
    if (name == "now_file") {
      expected.push_back(IndexChange::RemoveDir("now_file"));
      expected.push_back(add_file(src, "now_file"));
    } else {
      expected.push_back(IndexChange::RemoveFile(name));
      expected.push_back(IndexChange::AddDir(name));
      expected.push_back(add_file(src, name + (name == "now_dir" ? "/x" : "/z")));
    }
  }
  EXPECT_EQ(diff(src, idx).changes, expected);
}

// A link to a regular file is copied as that file, so it is recorded by that
// file's status and a change behind it is a change. Other links are recorded
// by their own status; the walk never enters a linked directory.
TEST_P(UpdateIndex, LinksToFilesAreRecordedByTheFileOtherLinksByThemselves) {
  test::write_file(src + "/target.txt", "some longer content");
  test::write_file(src + "/dir/inner", "i");
  test::make_symlink("target.txt", src + "/to_file");
  test::make_symlink("to_file", src + "/to_link");  // a chain ends at the file
  test::make_symlink("dir", src + "/to_dir");
  test::make_symlink("no/such/thing", src + "/dangling");
  // An index written when links were recorded by their own status.
  test::write_file(idx + "/target.txt", record_text(lstat_of(src + "/target.txt")));
  test::write_file(idx + "/dir/inner", record_text(lstat_of(src + "/dir/inner")));
  for (const char* link : {"to_file", "to_link", "to_dir", "dangling"})
    test::write_file(idx + "/" + link, record_text(lstat_of(src + "/" + link)));
  const std::map<std::string, uint64_t> old_index_lists = {{"to_file", 19}, {"to_link", 19}};
  ChangeList changes = diff(src, idx).changes;
  ASSERT_EQ(changes.size(), old_index_lists.size());
  for (const IndexChange& change : changes) {
    auto listed = old_index_lists.find(change.path());
    ASSERT_NE(listed, old_index_lists.end()) << change.path();
    EXPECT_EQ(change.record().Len, listed->second) << change.path();
    test::write_file(idx + "/" + change.path(), change.record().save());
  }
  EXPECT_EQ(diff(src, idx).changes, ChangeList{}) << "each link is listed once";

  test::write_file(src + "/target.txt", "changed behind the links");
  ChangeList expected;
  for (const std::string& name : listing_order(src)) {
    if (name == "target.txt" || name == "to_file" || name == "to_link")
      expected.push_back(add_file(src, name));
  }
  changes = diff(src, idx).changes;
  EXPECT_EQ(changes, expected);
  for (const IndexChange& change : changes) EXPECT_EQ(change.record().Len, 24u) << change.path();
}

TEST_P(UpdateIndex, NamedPipesOnEitherSideNeverBlock) {
  test::make_fifo(src + "/pipe");
  test::write_file(src + "/file", "f");
  test::make_dir(idx);
  test::make_fifo(idx + "/file");  // where an index file belongs
  ChangeList expected;
  for (const std::string& name : listing_order(src)) expected.push_back(add_file(src, name));
  EXPECT_EQ(diff(src, idx).changes, expected);
  // By name: the file may come first in the listing, and be a second younger.
  auto pipe = std::find_if(expected.begin(), expected.end(),
                           [](const IndexChange& change) { return change.path() == "pipe"; });
  ASSERT_NE(pipe, expected.end());
  EXPECT_EQ(pipe->record().Age, static_cast<uint64_t>(lstat_of(src + "/pipe").st_mtime))
      << "a new pipe carries its own record";
}

// What a crash leaves of a record, and a record of another file, are changes.
TEST_P(UpdateIndex, CrashLeftoversAndOtherRecordsGiveAddFile) {
  const std::string len = "5";
  const std::string age = "1500000000";
  struct Case {
    const char* name;
    std::string content;  // of the index file
    bool changed;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"zeros", std::string(16, '\0'), true},
      {"cut_in_key", "Len=" + len + "\nAg", true},
      {"cut_in_len", "Le", true},
      {"zeros_after", "Len=" + len + "\nAge=" + age + "\n" + std::string(5, '\0'), true},
      {"len_only", "Len=" + len + "\n", true},
      {"other_age", "Len=" + len + "\nAge=1\n", true},
      {"crlf", "Len=" + len + "\r\nAge=" + age + "\r\n", false},
      {"extra_keys", "Note=1\nAge=" + age + "\nLen=" + len + "\n", false},
  };
  test::make_dir(idx);
  for (const Case& c : cases) {
    test::write_file(src + "/" + c.name, "12345");
    test::set_mtime(src + "/" + c.name, std::stoll(age));
    test::write_file(idx + "/" + c.name, c.content);
  }
  // A directory where an index file belongs goes, and the file is added.
  test::write_file(src + "/dir_there", "d");
  test::write_file(idx + "/dir_there/inner", "Len=1\n");

  ChangeList expected;
  for (const std::string& name : listing_order(src)) {
    if (name == "dir_there") {
      expected.push_back(IndexChange::RemoveDir(name));
      expected.push_back(add_file(src, name));
    }
    for (const Case& c : cases) {
      if (c.name == name && c.changed) expected.push_back(add_file(src, name));
    }
  }
  Diff result = diff(src, idx);
  EXPECT_EQ(result.changes, expected);
  EXPECT_EQ(result.err, "");
}

TEST_P(UpdateIndex, NonUtf8NamesPassThroughUnchanged) {
  const std::string dir = "\xff\xfe";
  const std::string file = "caf\xe9\x80.txt";
  test::write_file(src + "/" + dir + "/" + file, "x");
  test::write_file(src + "/" + file, "y");
  ChangeList expected = first_backup(src);
  Diff first = diff(src, idx);
  EXPECT_EQ(first.changes, expected);
  EXPECT_EQ(kinds_and_paths(first.changes).size(), 4u);

  mirror(src, idx);
  EXPECT_EQ(diff(src, idx).changes, ChangeList{});
  test::remove_tree(src + "/" + dir);
  EXPECT_EQ(diff(src, idx).changes, ChangeList{IndexChange::RemoveDir(dir)});
}

TEST_P(UpdateIndex, SourceFailuresFailTheWalk) {
  EXPECT_EQ(diff_error(tmp / "missing", tmp / "also_missing").code(), ENOENT);
  test::write_file(src, "not a directory");
  EXPECT_EQ(diff_error(src, idx).code(), ENOTDIR);
}

TEST_P(UpdateIndex, PermissionsAsAnUnprivilegedUser) {
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  // Index: a directory searchable but not listable, one neither, and an
  // unreadable index file.
  test::write_file(src + "/search_only/f", "f");
  test::write_file(src + "/closed/f", "f");
  test::write_file(src + "/unreadable", "u");
  mirror(src, idx);
  test::write_file(idx + "/search_only/gone", "Len=1\n");  // unseen without a listing
  ASSERT_EQ(chmod((idx + "/unreadable").c_str(), 0), 0);
  ASSERT_EQ(chmod((idx + "/search_only").c_str(), 0111), 0);
  ASSERT_EQ(chmod((idx + "/closed").c_str(), 0), 0);

  Seen expected;
  for (const std::string& name : listing_order(src)) {
    if (name == "search_only") expected.emplace_back(Kind::AddDir, name);
    if (name == "closed") {
      expected.emplace_back(Kind::AddDir, "closed");
      expected.emplace_back(Kind::AddFile, "closed/f");
    }
    if (name == "unreadable") expected.emplace_back(Kind::AddFile, "unreadable");
  }
  ChildOutcome walk = walk_in_child(src, idx, test::drop_root);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_EQ(walk.changes, expected);

  // Source: a directory that cannot be listed, or whose entries' status
  // cannot be taken.
  for (mode_t mode : {0000, 0444}) {
    test::write_file(src + "/locked/f", "f");
    ASSERT_EQ(chmod((src + "/locked").c_str(), mode), 0);
    ChildOutcome failed = walk_in_child(src, idx, test::drop_root);
    EXPECT_FALSE(failed.ok) << mode;
    EXPECT_EQ(failed.error, EACCES) << mode;
    EXPECT_TRUE(failed.changes.empty());
    test::remove_tree(src + "/locked");
  }
}

// Without a listing the walk cannot tell a pipe from an index file before
// opening it: the pipe, read among the index files beside it, is read
// without waiting, and the files around it are still compared.
TEST_P(UpdateIndex, APipeAmongIndexFilesOfAnUnlistedDirectoryIsNotWaitedOn) {
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) test::write_file(src + "/d/f" + std::to_string(i), "f");
  test::write_file(src + "/d/pipe", "p");
  mirror(src, idx);
  ASSERT_EQ(unlink((idx + "/d/pipe").c_str()), 0);
  test::make_fifo(idx + "/d/pipe");
  ASSERT_EQ(chmod((idx + "/d").c_str(), 0111), 0);
  // With a writer, and no data, a read of the pipe would wait forever.
  int writer = open((idx + "/d/pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  ChildOutcome walk = walk_in_child(src, idx, test::drop_root);
  close(writer);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_EQ(walk.changes, (Seen{{Kind::AddDir, "d"}, {Kind::AddFile, "d/pipe"}}));
}

TEST_P(UpdateIndex, RunningOutOfDescriptorsForAnIndexFileFailsTheWalk) {
  test::write_file(src + "/a", "1");
  mirror(src, idx);
  // Leave exactly the two descriptors the roots need: the index file's open
  // then fails, which must not pass for a changed file.
  ChildOutcome walk = walk_in_child(src, idx, [] {
    struct rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    std::vector<int> held;
    for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    if (errno != EMFILE || held.size() < 2) return false;
    close(held.back());
    close(held[held.size() - 2]);
    return true;
  });
  EXPECT_FALSE(walk.ok);
  EXPECT_EQ(walk.error, EMFILE);
}

TEST_P(UpdateIndex, DeepTreeWalksWithoutCrashing) {
  constexpr size_t kDepth = 3000;  // paths of 6000 bytes, beyond PATH_MAX
  // A chain of directories named "d", with an empty file "f" at the bottom.
  const std::vector<std::string> chain = test::chain_of(kDepth);
  struct stat bottom_file {};
  test::make_dir(src);
  test::make_chain(src, chain, [&](int fd, size_t level) {
    if (level < kDepth) return;
    test::write_file_at(fd, "f", "");
    EXPECT_EQ(fstatat(fd, "f", &bottom_file, AT_SYMLINK_NOFOLLOW), 0);
  });
  Diff first = diff(src, idx);
  ASSERT_EQ(first.changes.size(), kDepth + 2u);
  EXPECT_EQ(first.changes.front(), IndexChange::AddDir(""));
  const IndexChange& bottom = first.changes.back();
  EXPECT_EQ(bottom.kind(), Kind::AddFile);
  EXPECT_EQ(bottom.path().size(), 2u * kDepth + 1);
  EXPECT_EQ(bottom.record().Len, 0u);

  test::make_dir(idx);
  test::make_chain(idx, chain, [&](int fd, size_t level) {
    if (level == kDepth) test::write_file_at(fd, "f", record_text(bottom_file));
  });
  EXPECT_EQ(diff(src, idx).changes, ChangeList{});

  // Deeper than the descriptors could hold open at once: the same list.
  ChildOutcome limited = walk_in_child(src, idx, [] {
    struct rlimit limit = {200, 200};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  });
  EXPECT_TRUE(limited.ok) << limited.error;
  EXPECT_TRUE(limited.changes.empty());
}

// Each source entry is counted once, when the walk takes its status (the
// threaded walk's workers take many ahead of their turn); the index inside
// the source is counted as an entry, nothing below it.
TEST_P(UpdateIndex, ProgressCountsEachSourceEntryOnce) {
  struct Recorder final : WalkProgress {
    std::vector<std::pair<uint64_t, uint64_t>> updates;  // (compared, changes)
    void update(uint64_t compared, uint64_t changes) override {
      updates.emplace_back(compared, changes);
    }
  } recorder;
  // More files than the threaded walk keeps ahead of itself.
  for (int i = 0; i < 300; ++i) test::write_file(src + "/a/f" + std::to_string(i), "");
  test::write_file(src + "/d/e/g", "g");
  test::write_file(src + "/.idx/below", "Len=1\n");  // not counted
  constexpr uint64_t kEntries = 1 + 300 + 3 + 1;     // a, its files, d, d/e, d/e/g, .idx

  err_stream().start_capture();
  Result<ChangeList> result = *perform_index_diff_with(engine, src, src + "/.idx", &recorder);
  err_stream().take_captured();
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(recorder.updates.size(), kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    EXPECT_EQ(recorder.updates[i].first, i + 1);
    if (i > 0) {
      EXPECT_GE(recorder.updates[i].second, recorder.updates[i - 1].second);
    }
  }
  EXPECT_GT(recorder.updates.back().second, 0u) << "changes found on the way are counted";
  EXPECT_LE(recorder.updates.back().second, result.value().size());
}

INSTANTIATE_TEST_SUITE_P(Engines, UpdateIndex, testing::ValuesIn(kEngines), engine_name);

// What a container's seccomp profile does: io_uring_setup fails with EPERM.
// Applies to this process and whatever it executes.
bool refuse_io_uring() {
  return test::refuse_syscall(__NR_io_uring_setup, EPERM);
}

// A tree of a few thousand entries with every kind of difference from its
// index: many small directories, one larger than the walk's look-ahead, a deep
// chain, kind conflicts both ways, vanished entries, links, a pipe, stored
// records longer than one read, a link where an index directory belongs.
class MixedTree {
 public:
  explicit MixedTree(const std::string& root) : src(root + "/src"), idx(root + "/idx") {
    build_source();
    mirror(src, idx);
    change_source();
    change_index();
  }

  std::string src;
  std::string idx;

 private:
  static std::string name(const char* prefix, int n) { return prefix + std::to_string(n); }

  void build_source() {
    for (int d = 0; d < 60; ++d) {
      std::string dir = src + "/" + name("d", d);
      test::make_dir(dir);
      if (d % 9 == 5) continue;  // empty
      for (int f = 0; f < 30; ++f) {
        // d20 serves as an index inside the source too, so it holds records.
        std::string content =
            d == 20 ? "Len=" + std::to_string(f) + "\n" : std::string((d + f) % 50, 'x');
        test::write_file(dir + "/" + name("f", f), content);
      }
      if (d % 10 == 0) {
        for (int f = 0; f < 5; ++f) test::write_file(dir + "/sub/" + name("g", f), "g");
      }
    }
    for (int f = 0; f < 700; ++f) test::write_file(src + "/big/" + name("f", f), name("b", f));
    std::string chain = src + "/chain";
    for (int level = 0; level < 40; ++level, chain += "/c") {
      test::write_file(chain + "/" + name("f", level), "c");
    }
    test::make_symlink("d1/f1", src + "/to_file");
    test::make_symlink("d1", src + "/to_dir");
    test::make_symlink("nowhere", src + "/dangling");
    test::make_fifo(src + "/pipe");
    test::write_file(src + "/long_same", "l");
    test::write_file(src + "/long_other", "l");
  }

  void change_source() {
    for (int d = 0; d < 60; d += 7)
      test::write_file(src + "/" + name("d", d) + "/f3", "longer now");
    test::remove_tree(src + "/d3/f1");
    test::write_file(src + "/d3/f1/inner", "now a directory");
    test::remove_tree(src + "/d4/sub");
    test::write_file(src + "/d4/f2", "changed");
  }

  void change_index() {
    for (int d = 1; d < 60; d += 11) test::remove_tree(idx + "/" + name("d", d) + "/f4");
    for (int d = 2; d < 60; d += 13) {
      test::write_file(idx + "/" + name("d", d) + "/gone", "Len=1\n");
      test::write_file(idx + "/" + name("d", d) + "/gone_dir/x", "Len=1\n");
    }
    test::remove_tree(idx + "/d4/f2");
    test::write_file(idx + "/d4/f2/inner", "Len=1\n");
    test::remove_tree(idx + "/d12");
    test::write_file(idx + "/d12", "Len=1\n");
    test::remove_tree(idx + "/d6");
    test::make_symlink("d7", idx + "/d6");
    test::remove_tree(idx + "/chain/c/c/c");
    std::string padding = "Note=" + std::string(600, 'n') + "\n";
    test::write_file(idx + "/long_same", padding + record_text(lstat_of(src + "/long_same")));
    test::write_file(idx + "/long_other", padding + "Len=2\n");
  }
};

TEST(WalkEngines, GiveTheSameListAndOutputOnAMixedTree) {
  test::TempDir tmp;
  MixedTree tree(tmp.path());
  test::make_symlink(tree.src + "/d20", tmp / "d20_link");
  // The index inside the source by its own path and by a link: the engines
  // skip it ahead of the walk as the walk does.
  std::vector<std::pair<std::string, std::string>> roots = {
      {tree.src, tree.idx}, {tree.src, tree.src + "/d20"}, {tree.src, tmp / "d20_link"}};
  for (const auto& [source, index] : roots) {
    engine = WalkEngine::Sync;
    Diff sync = diff(source, index);
    EXPECT_GT(sync.changes.size(), 100u);
    engine = WalkEngine::Threads;
    Diff threaded = diff(source, index);
    EXPECT_EQ(sync.changes, threaded.changes) << index;
    EXPECT_EQ(sync.err, threaded.err) << index;
    engine = WalkEngine::Sync;
  }
  // The stored record longer than one read is read whole.
  Diff sync = diff(tree.src, tree.idx);
  Seen seen = kinds_and_paths(sync.changes);
  auto has = [&](Kind kind, const std::string& path) {
    return std::find(seen.begin(), seen.end(), std::make_pair(kind, path)) != seen.end();
  };
  EXPECT_FALSE(has(Kind::AddFile, "long_same"));
  EXPECT_TRUE(has(Kind::AddFile, "long_other"));
  EXPECT_TRUE(has(Kind::AddDir, "chain/c/c/c"));
}

// Descriptors run short while the engines hold levels ahead: they let go
// and give the serial walk's list, also where the chain (40 levels deep)
// is deeper than the levels they can hold open.
TEST(WalkEngines, ALowDescriptorLimitGivesTheSerialWalksOutcome) {
  test::TempDir tmp;
  MixedTree tree(tmp.path());
  for (rlim_t fds : {rlim_t{128}, rlim_t{30}}) {
    auto lower_limit = [fds] {
      struct rlimit limit = {fds, fds};
      return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    ChildOutcome serial = run_in_child(lower_limit, [&] {
      return *perform_index_diff_with(WalkEngine::Sync, tree.src, tree.idx);
    });
    EXPECT_TRUE(serial.ok) << fds;
    ChildOutcome threaded = run_in_child(lower_limit, [&] {
      engine = WalkEngine::Threads;
      return walk_now(tree.src, tree.idx);
    });
    EXPECT_EQ(threaded.ok, serial.ok) << fds;
    EXPECT_EQ(threaded.error, serial.error) << fds;
    EXPECT_EQ(threaded.changes, serial.changes) << fds;
  }
}

TEST(WalkEngines, GiveTheSameListWhenIoUringIsRefused) {
  test::TempDir tmp;
  MixedTree tree(tmp.path());
  Seen expected = kinds_and_paths(diff(tree.src, tree.idx).changes);
  // The child ends with status 5 when the failed set-up of a ring took a
  // descriptor of someone else's with it.
  auto stdin_open = [] { return fcntl(0, F_GETFD) >= 0; };
  auto setup = [&] {
    return (stdin_open() || open("/dev/null", O_RDONLY) == 0) && refuse_io_uring();
  };
  ChildOutcome refused = run_in_child(setup, [&] {
    Result<ChangeList> result = perform_index_diff(tree.src, tree.idx);
    if (!stdin_open()) _exit(5);
    return result;
  });
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.changes, expected);
}

// Runs dorvex with `args`, declining at the prompt (its standard input is a
// directory, so reading the line fails), with or without io_uring.
test::RunResult run_dorvex_declining(const std::vector<std::string>& args, bool without_io_uring) {
  test::TempDir tmp;
  test::RunOptions options;
  options.args = args;
  options.before_exec = [&] {
    int in = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    if (in < 0 || dup2(in, 0) < 0) return false;
    close(in);
    return !without_io_uring || refuse_io_uring();
  };
  return test::run(options);
}

TEST(WalkEngines, ProgramOutputIsTheSameWithAndWithoutIoUring) {
  test::TempDir tmp;
  MixedTree tree(tmp.path());
  ASSERT_EQ(rename(tree.idx.c_str(), (tree.src + "/.idx").c_str()), 0);
  const std::vector<std::vector<std::string>> cases = {
      {tree.src, tree.src + "/.idx"},     // with the information line
      {tree.src, tmp / "no_index_yet"},   // everything added
      {tmp / "no_source", tmp / "none"},  // the diff fails
  };
  for (const std::vector<std::string>& args : cases) {
    test::RunResult with_ring = run_dorvex_declining(args, false);
    test::RunResult without = run_dorvex_declining(args, true);
    EXPECT_EQ(with_ring.status, without.status) << args[1];
    EXPECT_EQ(with_ring.out, without.out) << args[1];
    EXPECT_EQ(with_ring.err, without.err) << args[1];
    EXPECT_GT(without.err.size(), 20u) << args[1];
  }
  EXPECT_NE(run_dorvex_declining(cases[0], true).err.find(kInfo), std::string::npos);
}

// Confirmed runs with the index named another way than the source: no
// source file is written over with a record.
TEST(IndexNamedAnotherWay, ConfirmedRunLeavesTheSourceUnchanged) {
  test::TempDir tmp;
  std::string src = tmp / "src";
  test::write_file(src + "/a.txt", "alpha");
  test::write_file(src + "/docs/b.txt", "beta");
  test::make_symlink("a.txt", src + "/to_a");
  test::make_symlink("src", tmp / "link");
  const test::Snapshot before = test::snapshot(src);
  ScopedCwd cwd(tmp.path());
  for (const std::string& index : {std::string(".//src//./"), src, std::string("link")}) {
    test::RunResult run = test::run_dorvex({"src", index}, "\n");
    EXPECT_EQ(run.status, 0) << index;
    EXPECT_EQ(run.err, "performing index diff...\n" + kInfo + "done! found no changes.\n") << index;
    EXPECT_EQ(test::snapshot(src), before) << index;
  }

  // An index inside the source, named through a link: the new file is
  // recorded in the index and nothing else of the source changes.
  mirror(src, tmp / "idx");
  ASSERT_EQ(rename((tmp / "idx").c_str(), (src + "/.idx").c_str()), 0);
  test::write_file(src + "/new.txt", "gamma");
  test::Snapshot expected = test::snapshot(src);
  test::RunResult run = test::run_dorvex({"src", "link/.idx"}, "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find(kInfo), std::string::npos);
  expected[".idx/new.txt"] = {'f', 0644, record_text(lstat_of(src + "/new.txt"))};
  test::Snapshot after = test::snapshot(src);
  after[".idx/new.txt"].mode &= 0777;
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace dorvex
