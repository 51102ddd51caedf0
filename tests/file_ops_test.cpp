#include "platform/copy_source.h"
#include "platform/create_dir.h"
#include "platform/open_beneath.h"
#include "platform/remove_tree.h"
#include "platform/temp_copy.h"
#include "platform/temporary_name.h"
#include "platform/write_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/mount.h"
#include "support/path_ops.h"
#include "support/privileges.h"
#include "support/seccomp.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::copy_file;
using test::Node;
using test::remove_dir_tree;
using test::remove_file;
using test::Snapshot;
using test::TempDir;
using test::write_index_file;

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

// Runs `body` in a child bound by file modes (dropped to uid 65534 when
// root); returns what it returned, or a note of how the child ended.
std::string as_unprivileged(const std::function<std::string()>& body) {
  test::ChildResult child = test::in_child(
      [&] { return test::drop_root() ? body() : std::string("could not drop privileges"); });
  if (child.status != 0) return "child failed: " + child.output;
  return child.output;
}

// --- open_beneath ---------------------------------------------------------------

// A tree with every kind of thing a resolution below its root can meet.
struct BeneathTree {
  TempDir dir;
  Fd root;
  BeneathTree() {
    test::write_file(dir / "outside/file", "x");
    test::write_file(dir / "root/a/b/file", "x");
    test::make_symlink(dir / "outside", dir / "root/to-outside");
    test::make_symlink("b", dir / "root/a/to-b");
    test::make_symlink("nowhere", dir / "root/dangling");
    test::make_symlink("/proc/self/cwd", dir / "root/magic");
    root = std::move(open_dir(dir / "root")).value();
    make_long_chain();
  }
  // Beyond PATH_MAX the fixture's own removal, by path, cannot reach.
  ~BeneathTree() { EXPECT_TRUE(remove_dir_tree(dir / "root/a/b").ok()); }

  // a/b/{names}/end, beyond PATH_MAX, with a file and a link to outside at
  // the bottom. The names put a "/" at offset 4095, so the longest path the
  // the kernel takes in one call.
  std::string long_path = "a/b";
  void make_long_chain() {
    std::vector<std::string> names(16, std::string(250, 'n'));
    names.push_back(std::string(76, 'm'));
    names.insert(names.end(), 4, std::string(250, 'n'));
    test::make_chain(dir / "root/a/b", names, [&](int fd, size_t level) {
      if (level < names.size()) return;
      ASSERT_EQ(::mkdirat(fd, "end", 0755), 0);
      ASSERT_EQ(::symlinkat((dir / "outside").c_str(), fd, "link"), 0);
      ::close(::openat(fd, "end/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    for (const std::string& name : names) long_path += "/" + name;
    ASSERT_EQ(long_path[4096], '/');
  }
};

// The end of a path, short enough for a failure message.
std::string tail(const std::string& path) {
  return path.size() > 60 ? "..." + path.substr(path.size() - 60) : path;
}

// What open_beneath gives for each path, as "ok" + the file it reaches, or
// the error.
std::string resolutions(const BeneathTree& tree) {
  struct Case {
    std::string relative;
    const char* expected;
  };
  const std::string& deep = tree.long_path;
  const Case cases[] = {
      {deep, "ok"},
      {deep + "/end", "ok"},
      {deep + "/link", "Too many levels of symbolic links (os error 40)"},
      {deep + "/link/x", "Too many levels of symbolic links (os error 40)"},
      {deep + "/missing", "No such file or directory (os error 2)"},
      {"a/" + std::string(300, 'x'), "File name too long (os error 36)"},
      {"", "ok"},
      {"a", "ok"},
      {"a/b", "ok"},
      {"to-outside", "Too many levels of symbolic links (os error 40)"},
      {"a/to-b", "Too many levels of symbolic links (os error 40)"},
      {"a/to-b/x", "Too many levels of symbolic links (os error 40)"},
      {"dangling", "Too many levels of symbolic links (os error 40)"},
      {"magic", "Too many levels of symbolic links (os error 40)"},
      {"missing", "No such file or directory (os error 2)"},
      {"missing/x", "No such file or directory (os error 2)"},
      {"a/b/file", "Not a directory (os error 20)"},
      {"a/b/file/x", "Not a directory (os error 20)"},
      {"..", "Invalid cross-device link (os error 18)"},
      {"a/../../outside", "Invalid cross-device link (os error 18)"},
  };
  std::string mismatches;
  for (const Case& c : cases) {
    Result<Fd> fd = open_beneath(tree.root.get(), c.relative);
    std::string got = fd.ok() ? "ok" : fd.error().short_form();
    if (got != c.expected) mismatches += tail(c.relative) + ": " + got + "\n";
  }
  // What is reached is the directory itself, not a copy of the root.
  for (const std::string& dir : {std::string("a/b"), deep + "/end"}) {
    Result<Fd> fd = open_beneath(tree.root.get(), dir);
    if (!fd.ok() || ::faccessat(fd.value().get(), "file", F_OK, 0) != 0)
      mismatches += tail(dir) + ": wrong\n";
  }
  return mismatches;
}

TEST(OpenBeneath, ReachesDirectoriesBelowTheRootWithoutFollowingLinks) {
  BeneathTree tree;
  EXPECT_EQ(resolutions(tree), "");
}

// Kernels before 5.6 have no openat2; a seccomp filter makes this one answer
// ENOSYS the way they do, so the component walk is taken.
constexpr const char* kWithoutOpenat2 = "DORVEX_TEST_WITHOUT_OPENAT2";

bool refuse_openat2() {
  return test::refuse_syscall(SYS_openat2, ENOSYS);
}

TEST(OpenBeneath, WithoutOpenat2WalksComponentByComponentAlike) {
  if (std::getenv(kWithoutOpenat2)) {
    ASSERT_EQ(::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0), -1);
    ASSERT_EQ(errno, ENOSYS);
    BeneathTree tree;
    EXPECT_EQ(resolutions(tree), "");
    return;
  }
  std::optional<int> code = test::rerun_current_test(kWithoutOpenat2, refuse_openat2);
  if (!code) GTEST_SKIP() << "cannot install a seccomp filter here";
  EXPECT_EQ(*code, 0) << "the inner run failed; run it with " << kWithoutOpenat2 << "=1";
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

TEST(CreateDirWithPermissions, GivesExactlyTheBitsWhateverTheUmask) {
  TempDir dir;
  int made = 0;
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
    ScopedUmask scoped(mask);
    for (mode_t bits : {mode_t{0700}, mode_t{0751}, mode_t{0777}, mode_t{0500}}) {
      std::string path = dir / ("d" + std::to_string(made++));
      ASSERT_TRUE(create_dir_with_permissions(path, bits | S_ISUID).ok()) << path;
      EXPECT_EQ(mode_of(path), S_IFDIR | bits) << path << " umask " << mask;
    }
  }
  // Root opens any directory; an ordinary user cannot open one its umask
  // made 0000, so the bits then go by name.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string result = as_unprivileged([&] {
    ::umask(0777);
    return error_of(create_dir_with_permissions(dir / "as-user", 0750));
  });
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(mode_of(dir / "as-user"), S_IFDIR | 0750);
}

TEST(CreateDirWithPermissions, LeavesWhateverStandsAtTheNameAsItIs) {
  TempDir dir;
  test::make_dir(dir / "d", 0755);
  test::make_dir(dir / "elsewhere", 0755);
  test::make_symlink("elsewhere", dir / "link");
  Fd parent = open_dir(dir.path()).value();
  for (const char* name : {"d", "link"}) {
    Status made = create_dir_with_permissions_at(parent.get(), name, 0700);
    EXPECT_EQ(made.ok() ? 0 : made.error().code(), EEXIST) << name;
  }
  EXPECT_EQ(mode_of(dir / "d"), S_IFDIR | 0755);
  EXPECT_EQ(mode_of(dir / "elsewhere"), S_IFDIR | 0755);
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

// A source file owned as given, with `mode` (chown clears setuid and setgid,
// so the bits come after it).
void write_owned_file(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  test::write_file(path, "#!/bin/sh\n");
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Ownership is not carried, so a copy keeps setuid only with the source's
// owner and setgid only with its group: root copying a user's setuid file
// must not make a setuid-root one.
TEST(CopyFile, SetIdBitsStayOnlyWhereTheCopyHasTheSourcesOwnerAndGroup) {
  REQUIRE_ROOT("give files to other users");
  ScopedUmask mask(0);
  TempDir dir;
  test::make_dir(dir / "out");
  test::make_dir(dir / "group-dir");  // files made in it take its group, 65534
  ASSERT_EQ(::chown((dir / "group-dir").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod((dir / "group-dir").c_str(), 02755), 0);
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* dest_dir;
    mode_t expected;
  };
  const Case cases[] = {
      {0, 0, 04755, "out", 04755},        {0, 0, 06711, "out", 06711},
      {65534, 65534, 04755, "out", 0755}, {65534, 65534, 02755, "out", 0755},
      {65534, 65534, 06755, "out", 0755}, {65534, 0, 06755, "out", 02755},
      {0, 65534, 06755, "out", 04755},    {0, 65534, 02750, "group-dir", 02750},
      {0, 0, 02750, "group-dir", 0750},   {65534, 65534, 01777, "out", 01777},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string from = dir / ("src" + std::to_string(i));
    std::string to = dir / (std::string(c.dest_dir) + "/dst" + std::to_string(i));
    write_owned_file(from, c.uid, c.gid, c.mode);
    ASSERT_TRUE(copy_file(from, to).ok()) << i;
    EXPECT_EQ(mode_of(to), S_IFREG | c.expected) << "case " << i;
    EXPECT_EQ(test::read_file(to), "#!/bin/sh\n") << i;
  }
}

TEST(CopyFile, AUsersCopyOfItsOwnSetIdFilesKeepsTheBits) {
  REQUIRE_ROOT("give files to another user");
  ScopedUmask mask(022);
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::make_dir(dir / "mine");
  ASSERT_EQ(::chown((dir / "mine").c_str(), 65534, 65534), 0);
  write_owned_file(dir / "mine/setuid", 65534, 65534, 04755);
  write_owned_file(dir / "mine/setgid", 65534, 65534, 02755);
  std::string result = as_unprivileged([&] {
    return error_of(copy_file(dir / "mine/setuid", dir / "mine/setuid-copy")) + "|" +
           error_of(copy_file(dir / "mine/setgid", dir / "mine/setgid-copy"));
  });
  ASSERT_EQ(result, "ok|ok");
  EXPECT_EQ(mode_of(dir / "mine/setuid-copy"), S_IFREG | 04755);
  EXPECT_EQ(mode_of(dir / "mine/setgid-copy"), S_IFREG | 02755);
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
      {"file", "ok"},
      // A link is never followed here: what the backup makes of it is the
      // application's choice.
      {"link-to-file", "the source is not a regular file"},
      {"link-to-dir", "the source is not a regular file"},
      {"subdir", "the source is not a regular file"},
      {"fifo", "the source is not a regular file"},
      {"/dev/null", "the source is not a regular file"},
      {"dangling", "the source is not a regular file"},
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
  test::write_file(dir / "out/old", "old", 0444);
  ASSERT_EQ(::chmod((dir / "out").c_str(), 0555), 0);  // root's own modes bind an ordinary user
  std::string result = as_unprivileged([&] {
    return error_of(copy_file(dir / "src", dir / "out/new")) + "|" +
           error_of(copy_file(dir / "src", dir / "out/old"));
  });
  EXPECT_EQ(result, "Permission denied (os error 13)|Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(dir / "out/old"), "old");
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"old"}));
}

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
  REQUIRE_ROOT("mount a tmpfs");
  TempDir fs;
  test::ScopedTmpfs tmpfs(fs.path(), "size=5g");
  if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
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

// A file of `size` bytes holding `marks` (offset, bytes) and holes elsewhere.
void write_sparse(const std::string& path, off_t size,
                  const std::vector<std::pair<off_t, std::string>>& marks) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  for (const auto& [offset, bytes] : marks)
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

blkcnt_t blocks_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_blocks;
}

// Holes anywhere (at the start, between data, at the end, nothing but a
// hole) stay holes: the copy has the same bytes and length and takes no more
// space than the source.
void check_sparse_copies() {
  constexpr off_t kMiB = 1 << 20;
  const std::string page(4096, 'd');
  struct Case {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::string>> marks;
  };
  const Case cases[] = {
      {"start-middle-trailing-hole", 8 * kMiB, {{0, page + "head"}, {3 * kMiB, page + "mid"}}},
      {"leading-hole", 2 * kMiB, {{kMiB, page}, {2 * kMiB - 4, "tail"}}},
      {"only-a-hole", 4 * kMiB, {}},
      {"dense", 3 * 4096, {{0, page + page + page}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string from = dir / c.name, to = dir / (std::string(c.name) + ".copy");
    write_sparse(from, c.size, c.marks);
    if (c.size > 3 * 4096 && blocks_of(from) * 512 >= c.size)
      GTEST_SKIP() << "the file system of " << dir.path() << " keeps no holes";
    ASSERT_TRUE(copy_file(from, to).ok()) << c.name;
    struct stat st;
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size) << c.name;
    EXPECT_TRUE(holds_zeros_and(to, c.size, c.marks)) << c.name;
    EXPECT_LE(st.st_blocks, blocks_of(from)) << c.name;
  }
}

// Copies by copy_file_range, and the ways a kernel or sandbox that refuses it
// leaves: sendfile, then read and write.
constexpr const char* kRefusedCopyCalls = "DORVEX_TEST_REFUSED_COPY_CALLS";

TEST(CopyFile, HolesStayHolesByEveryWayOfCopying) {
  check_sparse_copies();
  if (std::getenv(kRefusedCopyCalls) || HasFatalFailure() || IsSkipped()) return;
  const std::function<bool()> refusals[] = {
      [] { return test::refuse_syscall(SYS_copy_file_range, EXDEV); },
      [] {
        return test::refuse_syscall(SYS_copy_file_range, ENOSYS) &&
               test::refuse_syscall(SYS_sendfile, EINVAL);
      }};
  for (const auto& refuse : refusals) {
    std::optional<int> code = test::rerun_current_test(kRefusedCopyCalls, refuse);
    if (!code) GTEST_SKIP() << "cannot install a seccomp filter here";
    EXPECT_EQ(*code, 0) << "the inner run failed; run it with " << kRefusedCopyCalls << "=1";
  }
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

  TempDir full;
  test::ScopedTmpfs full_mount(full.path(), "size=64k");
  ASSERT_TRUE(full_mount.ok());
  test::write_file(full / "f", "previous");
  test::write_file(dir / "big", std::string(200000, 'b'));
  EXPECT_EQ(error_of(copy_file(dir / "big", full / "f")), "No space left on device (os error 28)");
  EXPECT_EQ(test::read_file(full / "f"), "previous");
  EXPECT_EQ(names_in(full / ""), (std::vector<std::string>{"f"}));
}

TEST(CopyFile, WithoutProcGoesThroughANamedTemporaryFile) {
  if (std::getenv(kInnerRun)) {
    check_copies_through_named_temp();
    // Ends before the exit-time leak check of a sanitized build, which needs
    // the /proc covered here.
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  REQUIRE_ROOT("make a mount namespace");
  std::optional<int> code = test::rerun_current_test(kInnerRun, [] {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", 0, "size=4k") == 0;
  });
  if (!code) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(*code, 0) << "the inner run failed; run it with " << kInnerRun << "=1";
}

// --- write_index_file ---------------------------------------------------------

// A file already at the name is written over in place and cut to the new
// text, whatever its length was; a new one gets 0666 before the umask.
TEST(WriteIndexFile, CreatesOrTruncatesAndWritesTheWholeText) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file there
  };
  const Case cases[] = {
      {"new", std::nullopt},
      {"empty", ""},
      {"shorter", "Len=1\n"},
      {"same-length", "Len=77777777\nAge=1\n"},
      {"longer", "Len=123456789012\nAge=1700000000\nextra line\n"},
      {"larger-than-a-block", std::string(70000, 'x')},
  };
  ScopedUmask mask(022);
  TempDir dir;
  const std::string text = "Len=42\nAge=1700000001\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) test::write_file(dir / c.name, *c.before);
    ASSERT_TRUE(write_index_file(dir / c.name, text).ok());
    EXPECT_EQ(test::read_file(dir / c.name), text);
  }
  EXPECT_EQ(mode_of(dir / "new"), S_IFREG | 0644);
  EXPECT_EQ(error_of(write_index_file(dir / "no/such", "x")),
            "No such file or directory (os error 2)");
}

// Named after the target, so a rerun finds a leftover again; a name too
// long for that is hashed, still within NAME_MAX and the same every time.
TEST(TemporaryName, DerivedFromTheTargetName) {
  EXPECT_EQ(temporary_name_for("a.txt", 0), ".dorvex-a.txt.tmp");
  EXPECT_EQ(temporary_name_for("a.txt", 2), ".dorvex-a.txt.2.tmp");
  std::string longest(NAME_MAX, 'x'), other(NAME_MAX, 'y');
  std::string hashed = temporary_name_for(longest.c_str(), 1);
  EXPECT_LE(hashed.size(), size_t{NAME_MAX});
  EXPECT_TRUE(hashed.starts_with(".dorvex-") && hashed.ends_with(".1.tmp")) << hashed;
  EXPECT_EQ(hashed, temporary_name_for(longest.c_str(), 1));
  EXPECT_NE(hashed, temporary_name_for(other.c_str(), 1));
}

// Whatever stands at an index file's name instead of a file (a link to
// outside, a dangling link, a named pipe with or without a reader, a
// socket) is replaced by the new file: never written through, never waited
// on.
TEST(WriteIndexFile, NonRegularEntryAtTheNameIsReplaced) {
  TempDir dir;
  test::write_file(dir / "outside", "must stay");
  test::make_symlink(dir / "outside", dir / "link");
  test::make_symlink("nowhere", dir / "dangling");
  test::make_fifo(dir / "fifo");
  test::make_fifo(dir / "read-fifo");
  int reader = ::open((dir / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string sock_path = dir / "socket";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd parent = std::move(open_dir(dir.path())).value();
  ::alarm(20);
  for (const char* name : {"link", "dangling", "fifo", "read-fifo", "socket"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(write_file_at(parent.get(), name, "Len=1\n").ok());
    EXPECT_EQ(test::snapshot(dir.path())[name], (Node{'f', 0644, "Len=1\n"}));
  }
  test::make_symlink(dir / "outside", dir / "by-path");
  EXPECT_TRUE(write_index_file(dir / "by-path", "Len=2\n").ok());
  EXPECT_EQ(test::read_file(dir / "by-path"), "Len=2\n");
  ::alarm(0);
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "written into the pipe";
  EXPECT_EQ(test::read_file(dir / "outside"), "must stay");
  EXPECT_FALSE(test::exists(dir / "nowhere"));
  ::close(reader);
  ::close(sock);
}

size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// A removal that frees behind takes the name at once, also of a named
// pipe (never opened for I/O) and a link (not followed); every reference it
// held is dropped by the wait, far more than it holds at once among them;
// a removal that fails holds nothing.
TEST(RemoveReleasingBehind, NamesGoAtOnceAndTheWaitDropsEveryReference) {
  for (unsigned threads : {0u, 2u}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    test::write_file(dir / "outside", "must stay");
    test::make_dir(dir / "tree");
    for (int i = 0; i < 200; ++i) test::write_file(dir / ("f" + std::to_string(i)), "x");
    for (int i = 0; i < 100; ++i) test::write_file(dir / ("tree/g" + std::to_string(i)), "y");
    test::make_fifo(dir / "fifo");
    test::make_symlink(dir / "outside", dir / "link");
    Fd parent = std::move(open_dir(dir.path())).value();
    size_t before = open_descriptors();
    ReleaseBehind released(threads);
    ::alarm(20);
    for (int i = 0; i < 200; ++i) {
      std::string name = "f" + std::to_string(i);
      ASSERT_TRUE(remove_file_at(parent.get(), name.c_str(), &released).ok());
      ASSERT_FALSE(test::exists(dir / name));
    }
    EXPECT_TRUE(remove_file_at(parent.get(), "fifo", &released).ok());
    EXPECT_TRUE(remove_file_at(parent.get(), "link", &released).ok());
    EXPECT_TRUE(remove_dir_tree_at(parent.get(), "tree", &released).ok());
    EXPECT_EQ(error_of(remove_file_at(parent.get(), "gone", &released)),
              "No such file or directory (os error 2)");
    ::alarm(0);
    released.wait();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(test::snapshot(dir.path()).size(), 1u);
    EXPECT_EQ(test::read_file(dir / "outside"), "must stay");
  }
}

// A close that fails after writes may be the first word that the data did
// not get out (NFS, a full quota); a seccomp filter makes every close fail.
TEST(WriteAndCopy, CloseFailingAfterTheWritesFailsTheStep) {
  TempDir dir;
  test::write_file(dir / "src", "new bytes");
  test::write_file(dir / "old", "old bytes");
  constexpr const char* kRefused = "cannot install a seccomp filter here";
  test::ChildResult child = test::in_child([&] {
    if (!test::refuse_syscall(SYS_close, EIO)) return std::string(kRefused);
    Fd parent = std::move(open_dir(dir.path())).value();
    Result<CopySource> source = open_copy_source_at(parent.get(), "src");
    if (!source.ok()) return "no source: " + error_of(source.error());
    return "write: " + error_of(write_file_at(parent.get(), "index", "Len=9\n")) +
           "\ncopy: " + error_of(copy_to_at(source.value(), parent.get(), "old"));
  });
  std::string result = child.status == 0 ? child.output : "child failed: " + child.output;
  if (result == kRefused) GTEST_SKIP() << kRefused;
  EXPECT_EQ(result,
            "write: Input/output error (os error 5)\n"
            "copy: Input/output error (os error 5)");
}

// A copy made on a thread that cannot ask whether a file at a temporary
// name is a leftover: where the copy would ask, it either stops before
// changing anything or, once in place, leaves the judgement to the caller.
TEST(CopyUnasked, StopsOrLeavesTheJudgementWhereTheCopyWouldAsk) {
  struct Case {
    const char* name;
    bool older_copy;         // the destination already holds a file
    bool file_at_temporary;  // a regular file stands at its temporary name
    bool fresh_dir;          // the caller says none can: it is not looked for
    bool stopped, unjudged;
    const char* left_at_destination;
  };
  const Case cases[] = {
      {"free", false, false, false, false, false, "new"},
      {"leftover-beside-new", false, true, false, false, true, "new"},
      {"leftover-in-fresh-dir", false, true, true, false, false, "new"},
      {"over-older", true, false, false, false, false, "new"},
      {"leftover-beside-older", true, true, false, true, false, "old"},
  };
  TempDir dir;
  test::write_file(dir / "src", "new");
  Fd parent = std::move(open_dir(dir.path())).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string temporary = dir / temporary_name_for(c.name, 0);
    if (c.older_copy) test::write_file(dir / c.name, "old");
    if (c.file_at_temporary) test::write_file(temporary, "torn");
    Result<CopySource> source = open_copy_source_at(parent.get(), "src");
    ASSERT_TRUE(source.ok());
    UnaskedCopy unasked;
    Status copied =
        copy_to_at_unasked(source.value(), parent.get(), c.name, unasked, {false, c.fresh_dir});
    EXPECT_EQ(copied.ok(), !c.stopped);
    EXPECT_EQ(unasked.stopped, c.stopped);
    EXPECT_EQ(unasked.leftover_unjudged, c.unjudged);
    EXPECT_EQ(test::read_file(dir / c.name), c.left_at_destination);
    EXPECT_EQ(test::exists(temporary), c.file_at_temporary) << "nobody judged it";
  }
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
  test::make_chain(path, test::chain_of(400));  // below the default descriptor limit
  ASSERT_TRUE(remove_dir_tree(path).ok());
  EXPECT_FALSE(test::exists(path));
}

// Another process swaps directories of the tree for links to an outside tree
// of the same shape while the removal runs: at the directory named by the
// removal's parent, at the removed directory and at a directory inside it.
// Whatever the removal meets, it stays inside.
TEST(RemoveDirTree, DirectoriesSwappedForLinksMidwayNeverLeadOutside) {
  TempDir dir;
  auto fill_tree = [&](const std::string& top) {
    for (int sub = 0; sub < 4; ++sub)
      for (int file = 0; file < 25; ++file)
        test::write_file(top + "/s" + std::to_string(sub) + "/f" + std::to_string(file), "x");
  };
  fill_tree(dir / "outside/d");
  test::make_dir(dir / "outside/d/s9");
  Snapshot outside = test::snapshot(dir / "outside");
  const std::string swapped[] = {dir / "root/a", dir / "root/a/d", dir / "root/a/d/s2"};
  const std::string links_to[] = {dir / "outside", dir / "outside/d", dir / "outside/d/s2"};

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int rounds = 0, removed = 0;
  for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    test::remove_tree(dir / "root");
    fill_tree(dir / "root/a/d");
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      for (size_t i = 0; !stop; i = (i + 1) % std::size(swapped)) {
        const std::string& path = swapped[i];
        if (::rename(path.c_str(), (path + ".real").c_str()) != 0) continue;
        ::symlink(links_to[i].c_str(), path.c_str());
        std::this_thread::yield();
        ::unlink(path.c_str());
        ::rename((path + ".real").c_str(), path.c_str());
      }
    });
    Result<Fd> parent = open_beneath(std::move(open_dir(dir / "root")).value().get(), "a");
    if (parent.ok() && remove_dir_tree_at(parent.value().get(), "d").ok()) ++removed;
    stop = true;
    swapper.join();
    ASSERT_EQ(test::snapshot(dir / "outside"), outside) << "round " << rounds;
  }
  EXPECT_GT(rounds, 0);
  std::cout << "[ figures  ] " << rounds << " raced removals, " << removed << " complete\n";
}

TEST(RemoveDirTree, FailuresStopTheRemovalAndComeBack) {
  TempDir dir;
  EXPECT_EQ(remove_dir_tree(dir / "missing").error().detailed_form(),
            "ENOENT (os error 2): No such file or directory");
  test::write_file(dir / "plain", "x");
  EXPECT_EQ(error_of(remove_dir_tree(dir / "plain")), "Not a directory (os error 20)");

  // Unprivileged, a subdirectory without write permission cannot be emptied.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::write_file(dir / "tree/locked/file", "x");
  ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0555), 0);
  test::write_file(dir / "tree/other", "x");
  if (test::is_root()) {
    ASSERT_EQ(::chown((dir / "tree").c_str(), test::kNobody, test::kNobody), 0);
  }
  std::string result = as_unprivileged([&] { return error_of(remove_dir_tree(dir / "tree")); });
  EXPECT_EQ(result, "Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(dir / "tree/locked/file"), "x");
}

}  // namespace
}  // namespace dorvex
