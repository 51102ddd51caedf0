/*
 * Checks that a ChangeList gives back the changes pushed into it, in order and unaltered, and that
 * copies and equality behave. The larger tests keep a plain vector beside the list as the
 * reference and compare the two by index, iteration, front and back. When a comparison fails,
 * PrintTo shows kind, path and Len but not Age, so changes that differ only in Age print alike.
 */
#include "indexchanges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvex {

// In the type's own namespace, where the test framework's printer finds it.
void PrintTo(const IndexChange& change, std::ostream* out) {
  *out << static_cast<int>(change.kind()) << " \"" << change.path()
       << "\" Len=" << change.record().Len;
}

namespace {

const IndexFile kWithAge{7, 1700000000};
const IndexFile kWithoutAge{0, std::nullopt};

TEST(ChangeList, EveryChangeComesBackAsItWasAdded) {
  // Paths must come back byte for byte, with empty, doubled, leading and trailing slashes kept.
  // The last is 70002 bytes long, more than a 16-bit length can hold.
  std::vector<IndexChange> changes = {
      IndexChange::AddDir(""),
      IndexChange::AddFile("top", kWithAge),
      IndexChange::AddDir("a"),
      IndexChange::AddFile("a/f", kWithoutAge),
      IndexChange::AddDir("a/b"),
      IndexChange::RemoveFile("a/b/x\xff"),
      IndexChange::RemoveDir("a/gone"),  // back in a parent after a subdirectory
      IndexChange::AddFile("/leading", kWithAge),
      IndexChange::RemoveFile("trailing/"),
      IndexChange::RemoveFile("a//double"),
      IndexChange::AddFile("d/" + std::string(70000, 'n'), kWithAge),
  };
  ChangeList list;
  for (const IndexChange& change : changes) list.push_back(change);
  ASSERT_EQ(list.size(), changes.size());
  for (size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(list[i], changes[i]) << i;
  EXPECT_EQ(std::vector<IndexChange>(list.begin(), list.end()), changes);
  EXPECT_EQ(list.front(), changes.front());
  EXPECT_EQ(list.back(), changes.back());
}

TEST(ChangeList, ManyNamesSpanSeveralBlocksAndCopiesStayEqual) {
  ChangeList list;
  std::vector<IndexChange> changes;
  for (int i = 0; i < 20000; ++i) {
    std::string dir = "dir" + std::to_string(i / 100);
    // A hundred consecutive changes share a directory: i = 12345 gives dir123, with 12345 as both
    // Len and Age.
    changes.push_back(IndexChange::AddFile(dir + "/file-with-a-longer-name-" + std::to_string(i),
                                           IndexFile{static_cast<uint64_t>(i), i}));
    list.push_back(changes.back());
  }
  ChangeList copy = list;
  copy.push_back(IndexChange::RemoveDir("after/the/copy"));
  EXPECT_EQ(std::vector<IndexChange>(list.begin(), list.end()), changes);
  EXPECT_NE(copy, list);
  // Without its extra last entry the copy must equal the original, so the push changed nothing
  // they had in common.
  EXPECT_EQ(ChangeList(copy.begin(), copy.end() - 1), list);
  EXPECT_EQ(copy.back(), IndexChange::RemoveDir("after/the/copy"));
}

TEST(ChangeList, EqualityLooksAtKindPathAndRecord) {
  EXPECT_EQ((ChangeList{IndexChange::AddDir("a")}), (ChangeList{IndexChange::AddDir("a")}));
  EXPECT_NE((ChangeList{IndexChange::AddDir("a")}), (ChangeList{IndexChange::RemoveDir("a")}));
  // Path and Len 7 match here; only the missing Age sets the two apart.
  EXPECT_NE((ChangeList{IndexChange::AddFile("a", kWithAge)}),
            (ChangeList{IndexChange::AddFile("a", IndexFile{7, std::nullopt})}));
  EXPECT_TRUE(ChangeList{}.empty());
}

}  // namespace
}  // namespace dorvex
