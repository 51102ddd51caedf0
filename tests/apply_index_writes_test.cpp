// New index files written ahead on workers: each outcome under its number,
// writes into one directory sharing one descriptor that goes at `clear`,
// and none ahead without workers or below the descriptor floor.
#include "apply_index_writes.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/open_beneath.h"
#include "support/tree.h"

namespace dorvex {
namespace {

size_t open_descriptors() {
  size_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
  closedir(fds);
  return count;
}

TEST(IndexWritesAhead, EachOutcomeIsKeptUnderItsNumber) {
  test::TempDir tmp;
  test::make_dir(tmp / "one");
  test::make_dir(tmp / "one/taken");  // a directory where the file goes
  test::make_dir(tmp / "two");
  DescriptorBudget budget(1024);
  IndexWritesAhead writes(2, budget);
  size_t before = open_descriptors();
  {
    Fd one = std::move(open_dir(tmp / "one")).value();
    Fd two = std::move(open_dir(tmp / "two")).value();
    EXPECT_EQ(writes.start("one", one.get(), "a", "Len=1\n"), 0u);
    EXPECT_EQ(writes.start("one", one.get(), "taken", "Len=2\n"), 1u);
    EXPECT_EQ(writes.start("two", two.get(), "c", "Len=3\n"), 2u);
  }
  writes.wait();
  EXPECT_TRUE(writes.outcome(0).ok());
  EXPECT_FALSE(writes.outcome(1).ok());
  EXPECT_TRUE(writes.outcome(2).ok());
  EXPECT_EQ(test::read_file(tmp / "one/a"), "Len=1\n");
  EXPECT_EQ(test::read_file(tmp / "two/c"), "Len=3\n");
  writes.clear();
  EXPECT_EQ(open_descriptors(), before);  // the directories' own are let go
}

TEST(IndexWritesAhead, NoneGoesAheadWithoutWorkersOrBelowTheDescriptorFloor) {
  test::TempDir tmp;
  Fd dir = std::move(open_dir(tmp.path())).value();
  struct Case {
    unsigned workers;
    rlim_t limit;
  } cases[] = {{0, 1024}, {2, 255}};
  for (const Case& c : cases) {
    DescriptorBudget budget(c.limit);
    IndexWritesAhead writes(c.workers, budget);
    EXPECT_EQ(writes.start("", dir.get(), "a", "Len=1\n"), std::nullopt) << c.limit;
    EXPECT_EQ(budget.reserved(), 0u) << c.limit;
  }
  EXPECT_FALSE(test::exists(tmp / "a"));
}

}  // namespace
}  // namespace dorvex
