// The run under limits that take the walk's helpers away: no threads, few
// descriptors, little memory. Each ends where the walk on one thread ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/privileges.h"
#include "support/sanitizers.h"
#include "support/seccomp.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

const std::string kFirstLine = "performing index diff...\n";
const std::string kNoChanges = "done! found no changes.\n";

// The ways the program walks, as the system leaves it: threads; and
// neither threads nor io_uring, so one call at a time.
enum class Walker { Threads, Synchronous };
const Walker kWalkers[] = {Walker::Threads, Walker::Synchronous};

const char* name_of(Walker walker) {
  static const char* const kNames[] = {"threads", "synchronous"};
  return kNames[static_cast<int>(walker)];
}

// A user of each test's own, so that no other test's processes count
// against a limit on its processes.
constexpr uid_t kColdCacheUser = 61234;
constexpr uid_t kOutOfMemoryUser = 61235;
constexpr uid_t kDeepChainUser = 61236;

std::vector<std::string> as_lone_user(uid_t uid) {
  std::string id = std::to_string(uid);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

bool limit(int resource, rlim_t value) {
  struct rlimit lowered = {value, value};
  return setrlimit(resource, &lowered) == 0;
}

// A run as that user under a process limit of 1. The kernel counts the
// user's processes at the exec, and the io_uring workers of the run before
// may still be on their way out then (EAGAIN): that exec is tried again.
RunResult run_limited(const RunOptions& options) {
  for (int attempt = 0;; ++attempt) {
    RunResult run = test::run(options);
    bool exec_refused = run.status == 126 && run.err.find("failed to execute") != std::string::npos;
    if (!exec_refused || attempt == 50) return run;
    usleep(20000);
  }
}

bool take_away(Walker walker) {
  if (walker == Walker::Threads) return true;
  if (!limit(RLIMIT_NPROC, 1)) return false;
  return refuse_syscall(__NR_io_uring_setup, EPERM);
}

bool drop_caches() {
  sync();
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, "3\n", 2) == 2;
  close(fd);
  return written;
}

// On a cold cache a read that never waits finds nothing in memory; the
// walk reads that index file again itself, which says nothing of its record.
TEST(WalkLimits, ColdCacheWithoutThreadsFindsNoChangesOnEveryWalker) {
  REQUIRE_ROOT("mount an image, drop the page cache and limit another user's processes");
  LoopMount disk(FsKind::ext4);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  std::string scratch = disk.path().substr(0, disk.path().rfind('/'));
  ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);  // for the other user to pass
  for (int i = 0; i < 2000; ++i) write_file(disk / ("src/f" + std::to_string(i)), "x");
  RunResult first = run_dorvex({disk / "src", disk / "idx"}, "\n");
  ASSERT_EQ(first.status, 0) << first.err;
  for (Walker walker : kWalkers) {
    if (!drop_caches()) GTEST_SKIP() << "the page cache cannot be dropped here";
    RunOptions options;
    options.prefix = as_lone_user(kColdCacheUser);
    options.args = {disk / "src", disk / "idx"};
    options.before_exec = [walker] { return take_away(walker); };
    RunResult run = run_limited(options);
    EXPECT_EQ(run.status, 0) << name_of(walker);
    EXPECT_EQ(run.err, kFirstLine + kNoChanges) << name_of(walker);
  }
}

const std::string kDiffOutOfMemory =
    "Failed to generate index diff:\n    Cannot allocate memory (os error 12)\n";
const std::string kApplyOutOfMemory = "Failed to apply: Cannot allocate memory (os error 12)\n";

// The run that fails just short of the least address space in which `run`
// succeeds (to 128 KiB), found by bisection: the allocation that fails there
// is the run's own, whichever it is.
RunResult failing_just_short(const std::function<RunResult(rlim_t)>& run) {
  rlim_t low = rlim_t{16} << 20;
  rlim_t high = rlim_t{512} << 20;
  RunResult failed = run(low);
  EXPECT_NE(failed.status, 0) << "succeeds in " << low << " bytes";
  EXPECT_EQ(run(high).status, 0);
  while (high - low > (rlim_t{128} << 10)) {
    rlim_t middle = low + (high - low) / 2;
    RunResult tried = run(middle);
    if (tried.status == 0) {
      high = middle;
    } else {
      low = middle;
      failed = std::move(tried);
    }
  }
  return failed;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Out of memory, the walk and the apply end with their failure and status on
// every walker, as a stop would end them: no abort, no record half written,
// and the next run completes the backup.
TEST(WalkLimits, OutOfMemoryEndsThePhaseWithItsFailure) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory outgrows any address space limit";
  REQUIRE_ROOT("run as a user of its own, whose processes a limit can count");
  // On a file system of its own, so that other tests' syncs cannot slow
  // the many runs down.
  LoopMount tmp(FsKind::tmpfs);
  if (!tmp.mounted()) GTEST_SKIP() << tmp.skip_reason();
  std::string scratch = tmp.path().substr(0, tmp.path().rfind('/'));
  ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  // Long names, so that what the walk holds outgrows what the program
  // holds before it: the allocation that fails is the walk's.
  const std::string padding(150, 'n');
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 300; ++f) {
      write_file(tmp / ("src/d" + std::to_string(d) + "/" + padding + std::to_string(f)), "x");
    }
  }
  make_dir(tmp / "out", 0755);
  ASSERT_EQ(chown((tmp / "out").c_str(), kOutOfMemoryUser, kOutOfMemoryUser), 0);
  std::string idx = tmp / "out/idx";
  std::string target = tmp / "out/target";
  for (Walker walker : kWalkers) {
    auto run_in = [&](rlim_t bytes, bool with_target) {
      remove_tree(idx);
      remove_tree(target);
      RunOptions options;
      options.prefix = as_lone_user(kOutOfMemoryUser);
      options.args = {tmp / "src", idx};
      if (with_target) options.args.push_back(target);
      options.stdin_bytes = "\n";
      // Without a target the listing is declined: its input is a directory.
      options.before_exec = [&, walker, bytes] {
        if (!with_target) {
          int dir = open(scratch.c_str(), O_RDONLY | O_DIRECTORY);
          if (dir < 0 || dup2(dir, 0) < 0) return false;
        }
        return take_away(walker) && limit(RLIMIT_AS, bytes);
      };
      return run_limited(options);
    };
    RunResult diff = failing_just_short([&](rlim_t bytes) { return run_in(bytes, false); });
    EXPECT_EQ(diff.status, 20) << name_of(walker);
    EXPECT_EQ(diff.err, kFirstLine + kDiffOutOfMemory) << name_of(walker);

    RunResult apply = failing_just_short([&](rlim_t bytes) { return run_in(bytes, true); });
    EXPECT_EQ(apply.status, 30) << name_of(walker);
    EXPECT_TRUE(ends_with(apply.err, kApplyOutOfMemory)) << name_of(walker) << apply.err;
    for (const auto& [path, node] : exists(idx) ? snapshot(idx) : Snapshot()) {
      EXPECT_TRUE(node.kind != 'f' || !node.content.empty()) << path << " on " << name_of(walker);
    }
    RunOptions again;
    again.prefix = as_lone_user(kOutOfMemoryUser);
    again.args = {tmp / "src", idx, target};
    again.stdin_bytes = "\n";
    EXPECT_EQ(test::run(again).status, 0) << name_of(walker);
    EXPECT_EQ(snapshot(target), snapshot(tmp / "src")) << name_of(walker);
    EXPECT_EQ(test::run(again).err, kFirstLine + kNoChanges) << name_of(walker);
  }
}

// A chain far deeper than the descriptors allow to hold open, under a
// limit of 64: backed up, found unchanged, and removed, on every walker.
TEST(WalkLimits, DeepChainUnderFewDescriptorsOnEveryWalker) {
  REQUIRE_ROOT("run as a user of its own, whose processes a limit can count");
  LoopMount tmp(FsKind::tmpfs);
  if (!tmp.mounted()) GTEST_SKIP() << tmp.skip_reason();
  std::string scratch = tmp.path().substr(0, tmp.path().rfind('/'));
  ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  constexpr size_t kDepth = 5000;
  // Beside the chain, so that the source is not empty once the chain goes.
  write_file(tmp / "src/kept", "kept");
  make_chain(tmp / "src", chain_of(kDepth), [](int fd, size_t level) {
    if (level == kDepth) write_file_at(fd, "f", "bottom");
  });
  make_dir(tmp / "away");
  make_dir(tmp / "out", 0755);
  ASSERT_EQ(chown((tmp / "out").c_str(), kDeepChainUser, kDeepChainUser), 0);
  std::string idx = tmp / "out/idx";
  std::string target = tmp / "out/target";
  auto run_deep = [&](Walker walker) {
    RunOptions options;
    options.prefix = as_lone_user(kDeepChainUser);
    options.args = {tmp / "src", idx, target};
    options.stdin_bytes = "\n";
    options.before_exec = [walker] { return take_away(walker) && limit(RLIMIT_NOFILE, 64); };
    return run_limited(options);
  };
  for (Walker walker : kWalkers) {
    remove_tree(idx);
    remove_tree(target);
    RunResult first = run_deep(walker);
    EXPECT_EQ(first.status, 0) << name_of(walker) << first.err.substr(0, 300);
    RunResult second = run_deep(walker);
    EXPECT_EQ(second.err, kFirstLine + kNoChanges) << name_of(walker);

    ASSERT_EQ(rename((tmp / "src/d").c_str(), (tmp / "away/d").c_str()), 0);
    RunResult removal = run_deep(walker);
    EXPECT_EQ(removal.status, 0) << name_of(walker);
    EXPECT_EQ(removal.err.find("[warn]"), std::string::npos) << name_of(walker) << removal.err;
    for (const std::string& root : {target, idx}) {
      EXPECT_FALSE(exists(root + "/d")) << name_of(walker);
      EXPECT_TRUE(exists(root + "/kept")) << name_of(walker);
    }
    ASSERT_EQ(rename((tmp / "away/d").c_str(), (tmp / "src/d").c_str()), 0);
  }
}

}  // namespace
}  // namespace dorvex::test
