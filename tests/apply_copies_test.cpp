// The copies of a batch made ahead on workers: each job's outcome under its
// number, in the order started; none ahead without workers or below the
// descriptor floor; a copy that ran out of descriptors, or found no thread,
// left to the apply's own thread.
#include "apply_copies.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/open_beneath.h"
#include "support/child.h"
#include "support/seccomp.h"
#include "support/tree.h"

namespace dorvex {
namespace {

// The descriptors are declared after tmp, so the fixture lets go of them before the directory tree
// goes.
struct CopyDirs {
  test::TempDir tmp;
  std::string src = tmp / "src";
  std::string dst = tmp / "dst";
  std::shared_ptr<const Fd> source, target;

  CopyDirs() {
    test::make_dir(src);
    test::make_dir(dst);
    source = std::make_shared<const Fd>(std::move(open_dir(src)).value());
    target = std::make_shared<const Fd>(std::move(open_dir(dst)).value());
  }
};

// Three jobs with three different outcomes: a new file, a missing source and a target that is
// overwritten. The failure in the middle must neither shift the numbers nor stop the job after it.
TEST(CopiesAhead, EachOutcomeIsKeptUnderItsNumber) {
  CopyDirs dirs;
  test::write_file(dirs.src + "/a", "first");
  test::write_file(dirs.src + "/b", "second");
  test::write_file(dirs.dst + "/b", "older");
  DescriptorBudget budget(1024);
  CopiesAhead copies(2, budget);
  ASSERT_TRUE(copies.enabled());
  std::vector<std::string> names = {"a", "gone", "b"};
  for (size_t n = 0; n < names.size(); ++n) {
    EXPECT_EQ(copies.start(dirs.source, dirs.target, names[n].c_str(), false), n);
  }
  // The workers may have finished by now, yet the batch has to count as busy until clear().
  EXPECT_TRUE(copies.busy());
  copies.wait();
  EXPECT_TRUE(copies.job(0).result.ok());
  EXPECT_FALSE(copies.job(0).replaced);
  ASSERT_FALSE(copies.job(1).result.ok());
  EXPECT_EQ(copies.job(1).result.error().code(), ENOENT);
  // A missing source is a real outcome: doing the copy again would not help, so it is not marked
  // for redoing.
  EXPECT_FALSE(copies.job(1).redo());
  EXPECT_TRUE(copies.job(2).result.ok());
  EXPECT_TRUE(copies.job(2).replaced);
  // Finished jobs must have dropped their shares of both directories, or a batch waiting to be
  // applied would keep descriptors open.
  for (size_t n = 0; n < names.size(); ++n) {
    EXPECT_FALSE(copies.job(n).source_dir || copies.job(n).target_dir) << n;
  }
  EXPECT_EQ(test::read_file(dirs.dst + "/a"), "first");
  EXPECT_EQ(test::read_file(dirs.dst + "/b"), "second");
  copies.clear();
  EXPECT_FALSE(copies.busy());
}

TEST(CopiesAhead, NoneGoesAheadWithoutWorkersOrBelowTheDescriptorFloor) {
  CopyDirs dirs;
  test::write_file(dirs.src + "/a", "first");
  // The limits sit on both sides of the floor: 255 turns copying ahead off and reserves nothing,
  // 256 turns it on and reserves 8 * 4 = 32. Without workers even 1024 reserves nothing.
  struct Case {
    unsigned workers;
    rlim_t limit;
    bool enabled;
    size_t reserved;
  } cases[] = {{0, 1024, false, 0}, {2, 255, false, 0}, {2, 256, true, 8 * 4}};
  for (const Case& c : cases) {
    DescriptorBudget budget(c.limit);
    CopiesAhead copies(c.workers, budget);
    EXPECT_EQ(copies.enabled(), c.enabled) << c.workers << " " << c.limit;
    EXPECT_EQ(budget.reserved(), c.reserved) << c.workers << " " << c.limit;
    if (!c.enabled) {
      EXPECT_EQ(copies.start(dirs.source, dirs.target, "a", false), std::nullopt);
    }
  }
  // The enabled case starts no job, so a file here could only come from a start that was refused.
  EXPECT_FALSE(test::exists(dirs.dst + "/a"));
}

TEST(CopiesAhead, ACopyShortOfDescriptorsIsToBeRedone) {
  CopyDirs dirs;
  test::write_file(dirs.src + "/a", "first");
  // Runs in a child because it uses up the whole descriptor table. The returned string comes back
  // as the output, and an empty one means success.
  test::ChildResult child = test::in_child([&] {
    DescriptorBudget budget(1024);
    CopiesAhead copies(1, budget);
    // Shared before the descriptors run out: the sanitizers' own checks of
    // a first use need a pipe.
    std::shared_ptr<const Fd> source = dirs.source, target = dirs.target;
    // No descriptor left: the worker cannot open the source.
    std::vector<int> held;
    // dup fails once the process is at its real limit, which ends the loop. The budget's 1024 is a
    // separate count, so the job is still accepted and the shortage shows only when the worker
    // opens the file.
    for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    if (held.empty()) return std::string("no descriptors to take");
    std::optional<size_t> job = copies.start(std::move(source), std::move(target), "a", false);
    if (!job) return std::string("not started");
    copies.wait();
    return copies.job(*job).redo() ? std::string() : std::string("not to be redone");
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.output, "");
  EXPECT_FALSE(test::exists(dirs.dst + "/a"));
}

// A failed thread start must make start() return nothing and switch copying ahead off, so that the
// caller copies the file itself.
TEST(CopiesAhead, WhereNoThreadStartsEveryCopyIsLeftToTheApply) {
  CopyDirs dirs;
  test::write_file(dirs.src + "/a", "first");
  test::ChildResult child = test::in_child([&] {
    // glibc tries clone3 first and falls back to clone on ENOSYS, so both are refused; EAGAIN from
    // clone then makes the thread creation fail. A seccomp filter cannot be taken off again, hence
    // the child.
    if (!test::refuse_syscall(SYS_clone3, ENOSYS) || !test::refuse_syscall(SYS_clone, EAGAIN)) {
      return std::string("no seccomp filter");
    }
    DescriptorBudget budget(1024);
    CopiesAhead copies(2, budget);
    if (copies.start(dirs.source, dirs.target, "a", false)) {
      return std::string("started");
    }
    return copies.enabled() ? std::string("still enabled") : std::string();
  });
  // Has to come before the checks below, which would report a system that refuses the filter as a
  // failure.
  if (child.output == "no seccomp filter") GTEST_SKIP() << child.output;
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.output, "");
  EXPECT_FALSE(test::exists(dirs.dst + "/a"));
}

}  // namespace
}  // namespace dorvex
