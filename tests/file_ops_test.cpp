#include "file_ops.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "support/tree.h"

namespace dorvex {
namespace {

using test::Node;
using test::Snapshot;
using test::TempDir;

std::string error_of(const Status& status) {
  return status.ok() ? "ok" : status.error().short_form();
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Sets the umask for one test and restores it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs `body` in a child that dropped to uid/gid 65534; returns what it
// returned, or a note of how the child ended.
std::string as_nobody(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::alarm(20);
    std::string text = "could not drop privileges";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0)
      text = body();
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + text;
  return text;
}

// --- create_dir ---------------------------------------------------------------

TEST(CreateDir, MakesOneLevelWithTheUmaskApplied) {
  ScopedUmask mask(022);
  TempDir dir;
  ASSERT_TRUE(create_dir(dir / "new").ok());
  EXPECT_EQ(mode_of(dir / "new"), S_IFDIR | 0755);
  EXPECT_EQ(error_of(create_dir(dir / "missing/new")), "No such file or directory (os error 2)");
}

TEST(CreateDir, AnythingAtThePathIsAlreadyExists) {
  TempDir dir;
  test::make_dir(dir / "d");
  test::write_file(dir / "f", "x");
  test::make_symlink("nowhere", dir / "dangling");
  test::make_fifo(dir / "fifo");
  for (const char* name : {"d", "f", "dangling", "fifo"}) {
    Status made = create_dir(dir / name);
    ASSERT_FALSE(made.ok()) << name;
    EXPECT_EQ(made.error().code(), EEXIST) << name;
  }
}

// --- copy_file ----------------------------------------------------------------

// What a copy leaves in the destination directory: only the destination.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& [path, node] : test::snapshot(dir))
    if (path.find('/') == std::string::npos) names.push_back(path);
  return names;
}

TEST(CopyFile, CopiesBytesAndExactPermissionBits) {
  ScopedUmask mask(077);  // the bits must not depend on the umask
  TempDir dir;
  struct Case {
    mode_t mode;
    std::string content;
  };
  const std::vector<Case> cases = {
      {0750, "script"}, {0600, ""}, {02755, std::string(300000, 'z') + "end"}, {0644, "a\0b"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string from = dir / ("src" + std::to_string(i));
    std::string to = dir / ("dst" + std::to_string(i));
    test::write_file(from, cases[i].content);
    ASSERT_EQ(::chmod(from.c_str(), cases[i].mode), 0);
    ASSERT_TRUE(copy_file(from, to).ok()) << i;
    EXPECT_EQ(test::read_file(to), cases[i].content) << i;
    EXPECT_EQ(mode_of(to), S_IFREG | cases[i].mode) << i;
  }
}

TEST(CopyFile, SourcesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  TempDir dir;
  test::write_file(dir / "file", "pointed-to");
  test::make_dir(dir / "subdir");
  test::make_symlink("file", dir / "link-to-file");
  test::make_symlink("subdir", dir / "link-to-dir");
  test::make_symlink("nowhere", dir / "dangling");
  test::make_fifo(dir / "fifo");
  struct Case {
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"link-to-file", "ok"},
      {"link-to-dir", "the source is not a regular file"},
      {"subdir", "the source is not a regular file"},
      {"fifo", "the source is not a regular file"},
      {"/dev/null", "the source is not a regular file"},
      {"dangling", "No such file or directory (os error 2)"},
      {"missing", "No such file or directory (os error 2)"},
  };
  ::alarm(20);  // a pipe that blocked the copy would end the test here
  for (const Case& c : cases) {
    std::string source = c.source[0] == '/' ? c.source : dir / c.source;
    std::string dest = dir / "out";
    EXPECT_EQ(error_of(copy_file(source, dest)), c.error) << c.source;
    if (std::string(c.error) == "ok") {
      EXPECT_EQ(mode_of(dest) & S_IFMT, S_IFREG);
      EXPECT_EQ(test::read_file(dest), "pointed-to");
      ::unlink(dest.c_str());
    } else {
      EXPECT_FALSE(test::exists(dest)) << c.source;
    }
  }
  ::alarm(0);
}

TEST(CopyFile, ReplacesWhateverFileStandsAtTheDestination) {
  TempDir dir;
  test::make_dir(dir / "out");
  test::write_file(dir / "new", "new");
  test::write_file(dir / "outside", "must stay");
  test::write_file(dir / "out/longer", "old contents, longer than the new");
  test::make_symlink(dir / "outside", dir / "out/link");
  test::make_fifo(dir / "out/fifo");
  ::alarm(20);
  for (std::string name : {"longer", "link", "fifo"}) {
    std::string dest = dir / ("out/" + name);
    ASSERT_TRUE(copy_file(dir / "new", dest).ok()) << name;
    EXPECT_EQ(mode_of(dest) & S_IFMT, S_IFREG) << name;
    EXPECT_EQ(test::read_file(dest), "new") << name;
  }
  ::alarm(0);
  // The link was replaced, not written through.
  EXPECT_EQ(test::read_file(dir / "outside"), "must stay");
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"fifo", "link", "longer"}));
}

TEST(CopyFile, DestinationFailuresGiveTheSystemCallsErrors) {
  TempDir dir;
  test::write_file(dir / "src", "data");
  test::make_dir(dir / "out/a-dir");
  test::write_file(dir / "out/a-dir/inside", "kept");
  test::write_file(dir / "out/a-file", "kept");
  struct Case {
    const char* dest;
    const char* error;
  };
  const Case cases[] = {
      {"out/a-dir", "Is a directory (os error 21)"},
      {"out/missing/x", "No such file or directory (os error 2)"},
      {"out/a-file/x", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(copy_file(dir / "src", dir / c.dest)), c.error);
  EXPECT_EQ(test::read_file(dir / "out/a-dir/inside"), "kept");
  EXPECT_EQ(test::read_file(dir / "out/a-file"), "kept");
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"a-dir", "a-file"}));
  EXPECT_EQ(names_in(dir / "out/a-dir"), (std::vector<std::string>{"inside"}));
}

TEST(CopyFile, UnwritableDestinationDirectoryIsPermissionDenied) {
  TempDir dir;
  test::write_file(dir / "src", "data");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::make_dir(dir / "out", 0755);
  test::write_file(dir / "out/old", "old");
  std::string result = as_nobody([&] {
    return error_of(copy_file(dir / "src", dir / "out/new")) + "|" +
           error_of(copy_file(dir / "src", dir / "out/old"));
  });
  EXPECT_EQ(result, "Permission denied (os error 13)|Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(dir / "out/old"), "old");
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"old"}));
}

// A tmpfs of `size` mounted on a fresh directory for one test, as root.
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(const std::string& size) {
    std::string options = "size=" + size;
    mounted_ = ::mount("none", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string operator/(const std::string& relative) const { return dir_ / relative; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// The file holds zeros except for `marks` (offset, bytes), up to `size`.
bool holds_zeros_and(const std::string& path, off_t size,
                     const std::vector<std::pair<off_t, std::string>>& marks) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> got(1 << 24), expected(1 << 24);
  for (off_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<off_t>(got.size(), size - at));
    if (!in.read(got.data(), n)) return false;
    std::fill(expected.begin(), expected.begin() + n, '\0');
    for (const auto& [offset, bytes] : marks)
      for (size_t k = 0; k < bytes.size(); ++k)
        if (offset + off_t(k) >= at && offset + off_t(k) < at + off_t(n))
          expected[offset + k - at] = bytes[k];
    if (!std::equal(got.begin(), got.begin() + n, expected.begin())) return false;
    at += n;
  }
  return in.peek() == std::ifstream::traits_type::eof();
}

TEST(CopyFile, SparseFileLargerThan2GiBIsCopiedWhole) {
  // On tmpfs this takes a second or two; on a disk it would write 2 GiB.
  ScopedTmpfs fs("5g");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string source = fs / "big";
  const off_t size = (off_t{1} << 31) + 4096 * 3 + 17;
  // The middle mark straddles the 2 GiB offset.
  const std::vector<std::pair<off_t, std::string>> marks = {
      {0, "head"}, {(off_t{1} << 31) - 2, "across"}, {size - 4, "tail"}};
  {
    std::ofstream out(source, std::ios::binary);
    for (const auto& [offset, bytes] : marks) {
      out.seekp(offset);
      out << bytes;
    }
  }
  ASSERT_TRUE(copy_file(source, fs / "copy").ok());
  struct stat st;
  ASSERT_EQ(::stat((fs / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_TRUE(holds_zeros_and(fs / "copy", size, marks));
}

// Without /proc an unnamed file cannot be linked, so copies go through a
// hidden named temporary file. The outer test re-runs this binary in a mount
// namespace with /proc covered; the inner run does the checks.
constexpr const char* kInnerRun = "DORVEX_TEST_WITHOUT_PROC";

void check_copies_through_named_temp() {
  ASSERT_NE(::access("/proc/self/fd", F_OK), 0);
  TempDir dir;
  test::write_file(dir / "src", "new contents", 0604);
  ASSERT_EQ(::chmod((dir / "src").c_str(), 0604), 0);
  ASSERT_TRUE(copy_file(dir / "src", dir / "fresh").ok());
  EXPECT_EQ(test::read_file(dir / "fresh"), "new contents");
  EXPECT_EQ(mode_of(dir / "fresh"), S_IFREG | 0604);
  test::write_file(dir / "old", "old");
  ASSERT_TRUE(copy_file(dir / "src", dir / "old").ok());
  EXPECT_EQ(test::read_file(dir / "old"), "new contents");

  ScopedTmpfs full("64k");
  ASSERT_TRUE(full.mounted());
  test::write_file(full / "f", "previous");
  test::write_file(dir / "big", std::string(200000, 'b'));
  EXPECT_EQ(error_of(copy_file(dir / "big", full / "f")), "No space left on device (os error 28)");
  EXPECT_EQ(test::read_file(full / "f"), "previous");
  EXPECT_EQ(names_in(full / ""), (std::vector<std::string>{"f"}));
}

TEST(CopyFile, WithoutProcGoesThroughANamedTemporaryFile) {
  if (std::getenv(kInnerRun)) return check_copies_through_named_temp();
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, "size=4k") != 0)
      ::_exit(77);
    ::setenv(kInnerRun, "1", 1);
    ::execl(self, self, "--gtest_filter=CopyFile.WithoutProcGoesThroughANamedTemporaryFile",
            static_cast<char*>(nullptr));
    ::_exit(78);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the inner run failed; run it with " << kInnerRun << "=1";
}

// --- write_index_file ---------------------------------------------------------

TEST(WriteIndexFile, CreatesOrTruncatesAndWritesTheWholeText) {
  ScopedUmask mask(022);
  TempDir dir;
  ASSERT_TRUE(write_index_file(dir / "new", "Len=5\nAge=7\n").ok());
  EXPECT_EQ(test::read_file(dir / "new"), "Len=5\nAge=7\n");
  EXPECT_EQ(mode_of(dir / "new"), S_IFREG | 0644);
  test::write_file(dir / "old", std::string(1000, 'x'));
  ASSERT_TRUE(write_index_file(dir / "old", "Len=1\n").ok());
  EXPECT_EQ(test::read_file(dir / "old"), "Len=1\n");
  EXPECT_EQ(error_of(write_index_file(dir / "no/such", "x")),
            "No such file or directory (os error 2)");
}

TEST(WriteIndexFile, NamedPipeAtThePathFailsWithoutWaiting) {
  TempDir dir;
  test::make_fifo(dir / "fifo");
  ::alarm(20);
  EXPECT_EQ(error_of(write_index_file(dir / "fifo", "Len=1\n")),
            "No such device or address (os error 6)");
  ::alarm(0);
}

// --- remove_file --------------------------------------------------------------

TEST(RemoveFile, UnlinksAndReportsAMissingFile) {
  TempDir dir;
  test::write_file(dir / "f", "x");
  test::make_symlink(dir / "f", dir / "link");
  EXPECT_TRUE(remove_file(dir / "link").ok());
  EXPECT_TRUE(test::exists(dir / "f"));
  EXPECT_TRUE(remove_file(dir / "f").ok());
  EXPECT_FALSE(test::exists(dir / "f"));
  EXPECT_EQ(remove_file(dir / "f").error().detailed_form(),
            "ENOENT (os error 2): No such file or directory");
}

// --- remove_dir_tree ----------------------------------------------------------

TEST(RemoveDirTree, RemovesEverythingBelowWithoutFollowingLinks) {
  TempDir dir;
  test::write_file(dir / "outside/keep", "keep");
  test::write_file(dir / "tree/a/b/c/file", "x");
  test::write_file(dir / "tree/top", "x");
  test::make_dir(dir / "tree/empty");
  test::make_fifo(dir / "tree/a/fifo");
  test::make_symlink(dir / "outside", dir / "tree/a/link-to-dir");
  test::make_symlink(dir / "outside/keep", dir / "tree/a/b/link-to-file");
  test::make_symlink("nowhere", dir / "tree/dangling");
  Snapshot outside = test::snapshot(dir / "outside");
  ASSERT_TRUE(remove_dir_tree(dir / "tree").ok());
  EXPECT_FALSE(test::exists(dir / "tree"));
  EXPECT_EQ(test::snapshot(dir / "outside"), outside);
}

TEST(RemoveDirTree, LinkAtThePathIsRemovedAlone) {
  TempDir dir;
  test::write_file(dir / "real/file", "x");
  test::make_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(remove_dir_tree(dir / "link").ok());
  EXPECT_FALSE(test::exists(dir / "link"));
  EXPECT_EQ(test::read_file(dir / "real/file"), "x");
}

TEST(RemoveDirTree, DeepTreeIsRemovedWithoutRecursion) {
  TempDir dir;
  std::string path = dir / "deep";
  test::make_dir(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 400; ++depth) {  // below the default descriptor limit
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  ::close(fd);
  ASSERT_TRUE(remove_dir_tree(path).ok());
  EXPECT_FALSE(test::exists(path));
}

TEST(RemoveDirTree, FailuresStopTheRemovalAndComeBack) {
  TempDir dir;
  EXPECT_EQ(remove_dir_tree(dir / "missing").error().detailed_form(),
            "ENOENT (os error 2): No such file or directory");
  test::write_file(dir / "plain", "x");
  EXPECT_EQ(error_of(remove_dir_tree(dir / "plain")), "Not a directory (os error 20)");

  // Unprivileged, a root-owned subdirectory cannot be emptied.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::write_file(dir / "tree/locked/file", "x");
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0755), 0);
  test::write_file(dir / "tree/other", "x");
  ASSERT_EQ(::chown((dir / "tree").c_str(), 65534, 65534), 0);
  std::string result = as_nobody([&] { return error_of(remove_dir_tree(dir / "tree")); });
  EXPECT_EQ(result, "Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(dir / "tree/locked/file"), "x");
}

}  // namespace
}  // namespace dorvex
