// What the fewer calls of a copy must not cost: a file whose length says
// nothing is still copied whole, and a directory shared with a copy on
// another thread stays the one it was when the tree moves on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/copy_source.h"
#include "platform/held_dir.h"
#include "platform/open_beneath.h"
#include "platform/rooted_tree.h"
#include "platform/temp_copy.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::TempDir;

// procfs gives its files length 0 but contents: the copy reads to the end.
TEST(CopyOfALengthThatSaysNothing, HoldsEveryByteRead) {
  Result<Fd> proc = open_dir("/proc/self");
  if (!proc.ok()) GTEST_SKIP() << "no /proc here";
  Result<CopySource> source = open_copy_source_at(proc.value().get(), "status");
  ASSERT_TRUE(source.ok()) << source.error().short_form();
  ASSERT_EQ(source.value().size, 0);
  TempDir work;
  Result<Fd> dir = open_dir(work.path());
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(copy_to_at(source.value(), dir.value().get(), "status").ok());
  std::string copied = test::read_file(work / "status");
  EXPECT_EQ(copied.rfind("Name:", 0), 0u) << copied;
  EXPECT_NE(copied.find("\nUmask:"), std::string::npos) << copied;
}

bool holds(const std::shared_ptr<const Fd>& dir, const char* name) {
  struct stat st;
  return dir && fstatat(dir->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The root, a directory below it, and that directory again after the tree
// moved on to another and was told of a change there.
TEST(HeldParent, OutlivesTheTreesMovingOn) {
  TempDir work;
  test::write_file(work / "top", "");
  test::write_file(work / "a/in_a", "");
  test::write_file(work / "b/in_b", "");
  HeldDir root = HeldDir::hold(work.path());
  Tree tree(root);

  ASSERT_TRUE(tree.parent_of("top").ok());
  std::shared_ptr<const Fd> at_root = tree.held_parent();
  ASSERT_TRUE(tree.parent_of("a/in_a").ok());
  std::shared_ptr<const Fd> at_a = tree.held_parent();
  ASSERT_TRUE(tree.parent_of("b/in_b").ok());
  tree.changed("b");
  tree.changed("a");

  EXPECT_TRUE(holds(at_root, "top"));
  EXPECT_TRUE(holds(at_a, "in_a"));
  EXPECT_FALSE(holds(at_a, "in_b"));
  ASSERT_TRUE(tree.parent_of("a/in_a").ok());
  EXPECT_TRUE(holds(tree.held_parent(), "in_a"));
}

}  // namespace
}  // namespace dorvex
