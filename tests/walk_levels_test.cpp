// A level whose descriptors a deep walk closed is reopened from its child,
// and only when it is the directory it was.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "support/tree.h"
#include "update_index_level.h"

namespace dorvex {
namespace {

struct Chain {
  LevelRef root = LevelRef::make();
  LevelRef a;
  LevelRef b;
};

// SOURCE/a/b beside INDEX/a, whose b is missing when `index_b` is false.
Chain open_chain(const test::TempDir& tmp, bool index_b) {
  test::make_dir(tmp / "src/a/b");
  test::make_dir(tmp / "src/other");
  test::make_dir(index_b ? tmp / "idx/a/b" : tmp / "idx/a");
  Chain chain;
  EXPECT_TRUE(open_source(*chain.root, AT_FDCWD, (tmp / "src").c_str(), 0).ok());
  EXPECT_TRUE(open_index(*chain.root, AT_FDCWD, (tmp / "idx").c_str(), 0).ok());
  chain.a = std::move(open_child(*chain.root, {"a", 1, DT_DIR}).value());
  chain.b = std::move(open_child(*chain.a, {"b", 1, DT_DIR}).value());
  return chain;
}

TEST(WalkLevels, AClosedLevelIsReopenedAsTheDirectoryItWas) {
  for (bool index_b : {true, false}) {
    test::TempDir tmp;
    Chain chain = open_chain(tmp, index_b);
    ASSERT_TRUE(close_level(*chain.a).ok());
    EXPECT_FALSE(chain.a->source.valid());
    ASSERT_TRUE(reopen_level(*chain.a, *chain.b, *chain.root, {"a"}).ok()) << index_b;
    EXPECT_EQ(read_dir(chain.a->source.get()).size(), 1u);
    EXPECT_TRUE(stat_at(chain.a->index.get(), "", AT_EMPTY_PATH).ok());
  }
}

TEST(WalkLevels, AChildMovedElsewhereIsNoWayBack) {
  test::TempDir tmp;
  Chain chain = open_chain(tmp, true);
  ASSERT_TRUE(close_level(*chain.a).ok());
  ASSERT_EQ(rename((tmp / "src/a/b").c_str(), (tmp / "src/other/b").c_str()), 0);
  Status reopened = reopen_level(*chain.a, *chain.b, *chain.root, {"a"});
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().short_form(), "the source was moved or mounted over during the run");
}

}  // namespace
}  // namespace dorvex
