// Hostile trees: links in the target that lead outside it, a directory
// swapped for a link while it is being removed, names built to confuse a
// terminal or a parser, special files in the source, and files that change
// while they are copied. Nothing outside the three trees may change, every
// case ends with the documented message, and nothing hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "reliability/killer.h"
#include "reliability/trees.h"
#include "support/apply_texts.h"
#include "support/harness.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::reliability {
namespace {

constexpr int64_t kOld = 1'600'000'000;
constexpr int64_t kNew = 1'700'000'000;

int& hostile_cases() {
  static int count = 0;
  return count;
}

void file_at(const std::string& path, const std::string& content, int64_t age, mode_t mode = 0644) {
  test::write_file(path, content, mode);
  test::set_mtime(path, age);
}

void make_socket(const std::string& path) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Three trees and a fourth one beside them that no run may touch.
class HostileTest : public ::testing::Test {
 protected:
  test::TempDir work;
  std::string src = work / "src";
  std::string idx = work / "idx";
  std::string dst = work / "dst";
  std::string outside = work / "outside";
  test::Snapshot outside_before;

  void SetUp() override {
    file_at(outside + "/victim.txt", "must survive\n", kOld);
    file_at(outside + "/dir/inner.txt", "must survive too\n", kOld);
    file_at(outside + "/dir/f.txt", "same name as a file inside\n", kOld);
    outside_before = test::snapshot(outside);
  }

  void TearDown() override {
    EXPECT_EQ(test::snapshot(outside), outside_before) << "something outside the trees changed";
    ++hostile_cases();
  }

  test::RunResult run(std::vector<std::string> prefix = {}) {
    test::RunResult result = backup(src, idx, dst, std::move(prefix));
    EXPECT_FALSE(result.timed_out) << "the run hung";
    return result;
  }

  void expect_converged() {
    test::RunResult last = run();
    EXPECT_EQ(last.err, kNoChanges);
    std::vector<std::string> problems = mirror_differences(src, idx, dst);
    EXPECT_TRUE(problems.empty()) << describe(problems);
  }
};

// ---------------------------------------------------------------------------
// Links in the target

// Links planted in the target in place of a file or a directory the index
// knows: a copy replaces the link and never writes through it; a removal
// takes the link alone.
TEST_F(HostileTest, TargetLinksToOutsideAreReplacedOrRemovedNeverFollowed) {
  file_at(src + "/f.txt", "one\n", kOld);
  file_at(src + "/x.txt", "x\n", kOld);
  file_at(src + "/gone/g.txt", "g\n", kOld);
  ASSERT_EQ(run().status, 0);
  file_at(src + "/f.txt", "two, and longer\n", kNew);
  unlink((src + "/x.txt").c_str());
  test::remove_tree(src + "/gone");
  for (const char* name : {"/f.txt", "/x.txt"}) unlink((dst + name).c_str());
  test::remove_tree(dst + "/gone");
  test::make_symlink(outside + "/victim.txt", dst + "/f.txt");
  test::make_symlink(outside + "/victim.txt", dst + "/x.txt");
  test::make_symlink(outside + "/dir", dst + "/gone");

  test::RunResult result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(count_of(result.err, "[warn]"), 0u) << result.err;
  EXPECT_EQ(slurp(dst + "/f.txt"), "two, and longer\n");
  EXPECT_FALSE(test::exists(dst + "/x.txt"));
  EXPECT_FALSE(test::exists(dst + "/gone"));
  expect_converged();
}

// A directory of the target swapped for a link to outside: the changes
// below it must not reach through the link. They fail as warnings, the
// index keeps its entries, and once the link is gone the runs converge.
TEST_F(HostileTest, TargetDirectorySwappedForLinkIsNotWrittenThrough) {
  file_at(src + "/d/f.txt", "inside\n", kOld);
  file_at(src + "/d/h.txt", "to be removed\n", kOld);
  ASSERT_EQ(run().status, 0);
  file_at(src + "/d/f.txt", "changed inside\n", kNew);
  file_at(src + "/d/new.txt", "new inside\n", kNew);
  unlink((src + "/d/h.txt").c_str());
  file_at(outside + "/dir/h.txt", "named like the removed file\n", kOld);
  outside_before = test::snapshot(outside);
  test::remove_tree(dst + "/d");
  test::make_symlink(outside + "/dir", dst + "/d");
  test::Snapshot index_before = test::snapshot(idx);

  test::RunResult result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(count_of(result.err, "[warn]"), 3u) << result.err;
  EXPECT_EQ(test::snapshot(idx), index_before);
  unlink((dst + "/d").c_str());
  file_at(dst + "/d/h.txt", "to be removed\n", kOld);
  run();
  expect_converged();
}

// A directory of the index swapped for a link to outside: the walk does not
// list through it, so the entry reads as a file that must go and a directory
// to add. The removal takes the target's directory standing there (the
// backup's own entry) and the link itself, never what it leads to, and the
// run converges.
TEST_F(HostileTest, IndexDirectorySwappedForLinkIsNeitherReadNorWrittenThrough) {
  file_at(src + "/d/f.txt", "inside\n", kOld);
  file_at(src + "/d/inner.txt", "named like a file outside\n", kNew);
  ASSERT_EQ(run().status, 0);
  test::remove_tree(idx + "/d");
  test::make_symlink(outside + "/dir", idx + "/d");

  test::RunResult result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(count_of(result.err, "[warn]"), 0u) << result.err;
  expect_converged();
}

// The removal of a directory races a process that swaps its subdirectories
// for links to outside and back. Whatever the interleaving, the removal
// never deletes through a link: at worst it fails with a warning.
TEST_F(HostileTest, RemovalRacingASwapperNeverLeavesTheTree) {
  constexpr int kSubdirs = 8, kFiles = 40;
  for (int d = 0; d < kSubdirs; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      file_at(src + "/old/s" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "x", kOld);
    }
  }
  for (int f = 0; f < kFiles; ++f) {
    file_at(outside + "/dir/f" + std::to_string(f) + ".txt", "outside", kOld);
  }
  outside_before = test::snapshot(outside);
  file_at(src + "/keep.txt", "keep\n", kOld);
  ASSERT_EQ(run().status, 0);
  test::remove_tree(src + "/old");

  const int rounds = 6;
  int warned = 0, raced = 0;
  for (int round = 0; round < rounds && test::exists(idx + "/old"); ++round) {
    ++raced;
    pid_t swapper = fork();
    if (swapper == 0) {
      auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < stop) {
        for (int d = 0; d < kSubdirs; ++d) {
          std::string sub = dst + "/old/s" + std::to_string(d);
          if (rename(sub.c_str(), (sub + ".real").c_str()) != 0) continue;
          if (symlink((outside + "/dir").c_str(), sub.c_str()) == 0) {
            usleep(50);
            unlink(sub.c_str());
          }
          rename((sub + ".real").c_str(), sub.c_str());
          usleep(200);
        }
      }
      _exit(0);
    }
    test::RunResult result = run();
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(result.status, 0) << result.err;
    size_t warnings = count_of(result.err, "[warn]");
    EXPECT_LE(warnings, 1u) << result.err;
    if (warnings == 1) {
      ++warned;
      EXPECT_NE(result.err.find(test::kRemoveDirHead + test::in_quotes(dst + "/old")),
                std::string::npos)
          << result.err;
    }
    EXPECT_EQ(test::snapshot(outside), outside_before) << "round " << round;
  }
  std::cout << "[ figures  ] removal races: " << warned << " of " << raced << " rounds warned\n";
  run();
  expect_converged();
}

// ---------------------------------------------------------------------------
// Names

// Names with a line feed, a tab, an escape sequence, quotes, a backslash and
// bytes that are not UTF-8: copied and removed under their own bytes, listed
// with U+FFFD for the invalid bytes, quoted in warnings.
TEST_F(HostileTest, NamesThatConfuseTerminalsAndParsers) {
  const std::vector<std::string> names = {"line\nfeed",      "tab\there",       "esc\x1b[31mred",
                                          "q\"uote's\\back", "bad\xff\xfe",     "cut\xc3",
                                          "dir\xe2\x82/in",  " lead and trail "};
  for (const std::string& name : names) file_at(src + "/" + name, name, kOld);
  file_at(src + "/old\ttab", "to be removed\n", kOld);
  test::RunResult first = run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("\n  +  bad\xef\xbf\xbd\xef\xbf\xbd\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("\n  +  cut\xef\xbf\xbd\n"), std::string::npos) << first.err;
  EXPECT_EQ(count_of(first.err, "[warn]"), 0u) << first.err;
  EXPECT_TRUE(mirror_differences(src, idx, dst).empty());

  // A directory stands where a file must go (a warning), and where one must
  // be removed (it goes: the backup's own entry, of whichever kind).
  file_at(src + "/line\nfeed", "new contents\n", kNew);
  test::remove_tree(dst + "/line\nfeed");
  file_at(dst + "/line\nfeed/blocker", "b", kOld);
  unlink((src + "/old\ttab").c_str());
  unlink((dst + "/old\ttab").c_str());
  file_at(dst + "/old\ttab/blocker", "b", kOld);
  file_at(src + "/bad\xff\xfe", "new\n", kNew);
  test::remove_tree(dst + "/bad\xff\xfe");
  file_at(dst + "/bad\xff\xfe/blocker", "b", kOld);

  test::RunResult second = run();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(count_of(second.err, "[warn]"), 2u) << second.err;
  const char* is_dir = "Is a directory (os error 21)";
  for (const std::string& warning : {
           test::copy_warning(test::in_quotes(src + "/line\\nfeed"),
                              test::in_quotes(dst + "/line\\nfeed"), is_dir),
           test::copy_warning(test::in_quotes(src + "/bad\\xFF\\xFE"),
                              test::in_quotes(dst + "/bad\\xFF\\xFE"), is_dir),
       }) {
    EXPECT_NE(second.err.find(warning), std::string::npos) << "missing:" << warning;
  }
  EXPECT_FALSE(test::exists(dst + "/old\ttab"));
  for (const char* blocked : {"/line\nfeed", "/bad\xff\xfe"}) test::remove_tree(dst + blocked);
  run();
  expect_converged();
}

// ---------------------------------------------------------------------------
// Special files

// A named pipe, a socket and a device node are refused without waiting on
// them: a copy warning each, no index file, and the same changes next time.
TEST_F(HostileTest, SpecialFilesInTheSourceAreRefusedWithoutHanging) {
  REQUIRE_ROOT("make a device node");
  file_at(src + "/plain.txt", "plain\n", kOld);
  test::make_fifo(src + "/pipe");
  ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  make_socket(src + "/socket");

  for (int pass = 0; pass < 2; ++pass) {
    test::RunResult result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count_of(result.err, "[warn]"), 3u) << result.err;
    // None is opened: each is refused by its type.
    for (const char* name : {"pipe", "null", "socket"}) {
      std::string warning =
          test::copy_warning(test::in_quotes(src + "/" + name), test::in_quotes(dst + "/" + name),
                             "the source is not a regular file");
      EXPECT_NE(result.err.find(warning), std::string::npos) << result.err;
      EXPECT_FALSE(test::exists(idx + "/" + name)) << name;
      EXPECT_FALSE(test::exists(dst + "/" + name)) << name;
    }
    EXPECT_EQ(slurp(dst + "/plain.txt"), "plain\n");
  }
}

// In the index, whatever stands where a record file belongs (a named pipe,
// a socket, a link, here one to a record that matches the source file) is
// no record: the walk neither reads through it nor waits on it, the file is
// copied, and the record file takes its place. A named pipe in the target
// is replaced by the copy as well.
TEST_F(HostileTest, NonRegularEntriesAtIndexFilePathsAreReplaced) {
  file_at(src + "/a.txt", "a\n", kOld);
  file_at(src + "/b.txt", "b\n", kOld);
  file_at(src + "/c.txt", "c\n", kOld);
  test::make_dir(idx);
  test::make_dir(dst);
  test::make_fifo(dst + "/a.txt");
  test::make_fifo(idx + "/a.txt");
  file_at(outside + "/record", "Len=2\nAge=" + std::to_string(kOld) + "\n", kOld);
  outside_before = test::snapshot(outside);
  test::make_symlink(outside + "/record", idx + "/b.txt");
  make_socket(idx + "/c.txt");

  test::RunResult result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("done! found 3 changes:\n"), std::string::npos) << result.err;
  EXPECT_EQ(count_of(result.err, "[warn]"), 0u) << result.err;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    struct stat st;
    ASSERT_EQ(lstat((idx + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(slurp(dst + "/a.txt"), "a\n");
  expect_converged();
}

// ---------------------------------------------------------------------------
// Files that change under the copy

// Between the diff and the copy the file grows, or shrinks: the target gets
// the bytes of the time of the copy, the index the record the diff saw, so
// the next run copies it again.
TEST_F(HostileTest, FileChangedBetweenDiffAndCopy) {
  for (size_t size : {size_t{300000}, size_t{10}}) {
    SCOPED_TRACE(size);
    std::string path = src + "/moving.bin";
    file_at(path, std::string(1000, 'a'), kOld + static_cast<int64_t>(size));
    KillPlan plan;
    plan.at_confirmation = [&] { file_at(path, std::string(size, 'b'), kNew); };
    Supervised changed = supervise({DORVEX_BIN, src, idx, dst}, plan);
    ASSERT_FALSE(changed.setup_failed);
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(slurp(dst + "/moving.bin"), std::string(size, 'b'));
    EXPECT_EQ(slurp(idx + "/moving.bin"),
              "Len=1000\nAge=" + std::to_string(kOld + static_cast<int64_t>(size)) + "\n");
    test::RunResult again = run();
    EXPECT_NE(again.err.find("\n  +  moving.bin\n"), std::string::npos) << again.err;
    expect_converged();
  }
}

// A writer truncates and extends a large file while it is being copied: the
// run neither hangs nor fails, the copy is some complete state of a regular
// file, and once the writer stops the runs converge.
TEST_F(HostileTest, FileRewrittenDuringTheCopy) {
  std::string path = src + "/big.bin";
  file_at(path, std::string(16 << 20, 'x'), kOld);
  pid_t writer = fork();
  if (writer == 0) {
    auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (size_t i = 0; std::chrono::steady_clock::now() < stop; ++i) {
      truncate(path.c_str(), static_cast<off_t>((i % 7) << 20));
      int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      std::string chunk(1 << 20, static_cast<char>('a' + i % 26));
      if (fd >= 0) {
        for (int k = 0; k < 3; ++k) (void)!write(fd, chunk.data(), chunk.size());
        close(fd);
      }
    }
    _exit(0);
  }
  for (int i = 0; i < 3; ++i) {
    test::RunResult result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count_of(result.err, "[warn]"), 0u) << result.err;
  }
  waitpid(writer, nullptr, 0);
  test::set_mtime(path, kNew);  // a time no run saw while it moved
  run();
  expect_converged();
}

class HostileFigures : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "[ figures  ] hostile cases " << hostile_cases() << "\n";
  }
};
const auto* const kFigures = ::testing::AddGlobalTestEnvironment(new HostileFigures);

}  // namespace
}  // namespace dorvex::reliability
