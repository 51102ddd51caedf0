// The run under limits that take the walk's helpers away: no threads and no
// kernel workers for its queue, few descriptors, little memory. Each ends
// where the walk on one thread ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/privileges.h"
#include "support/seccomp.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

const std::string kFirstLine = "performing index diff...\n";
const std::string kNoChanges = "done! found no changes.\n";

// The ways the program walks, as the system leaves it: threads; no thread
// (then its queue's kernel worker cannot start either), so the queue; and
// neither threads nor io_uring, so one call at a time.
enum class Walker { Threads, Queue, Synchronous };
const Walker kWalkers[] = {Walker::Threads, Walker::Queue, Walker::Synchronous};

const char* name_of(Walker walker) {
  static const char* const kNames[] = {"threads", "queue", "synchronous"};
  return kNames[static_cast<int>(walker)];
}

// A user of its own, so that no other test's processes count against a
// limit on its processes.
std::vector<std::string> as_lone_user() {
  return {"setpriv", "--reuid=61234", "--regid=61234", "--clear-groups"};
}

bool limit(int resource, rlim_t value) {
  struct rlimit lowered = {value, value};
  return setrlimit(resource, &lowered) == 0;
}

bool take_away(Walker walker) {
  if (walker == Walker::Threads) return true;
  if (!limit(RLIMIT_NPROC, 1)) return false;
  return walker == Walker::Queue || refuse_syscall(__NR_io_uring_setup, EPERM);
}

bool drop_caches() {
  sync();
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, "3\n", 2) == 2;
  close(fd);
  return written;
}

// On a cold cache the queue's opens cannot finish inline; without a kernel
// worker each is cancelled, which says nothing of the index file.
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
    options.prefix = as_lone_user();
    options.args = {disk / "src", disk / "idx"};
    options.before_exec = [walker] { return take_away(walker); };
    RunResult run = test::run(options);
    EXPECT_EQ(run.status, 0) << name_of(walker);
    EXPECT_EQ(run.err, kFirstLine + kNoChanges) << name_of(walker);
  }
}

}  // namespace
}  // namespace dorvex::test
