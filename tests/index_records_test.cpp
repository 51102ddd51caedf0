// The diff's check that the index holds index records only, the same on
// every engine: a file that is none refuses the walk wherever it stands,
// also far ahead of the walk where the engines read ahead; a directory
// listed for removal is left for the apply to check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "indexfile.h"
#include "platform/term_output.h"
#include "support/tree.h"
#include "update_index.h"

namespace dorvex {
namespace {

const WalkEngine kEngines[] = {WalkEngine::Sync, WalkEngine::Threads};

std::string engine_name(const testing::TestParamInfo<WalkEngine>& info) {
  static const char* const kNames[] = {"Sync", "Threads"};
  return kNames[static_cast<int>(info.param)];
}

class IndexRecordsWalk : public testing::TestWithParam<WalkEngine> {
 protected:
  void SetUp() override {
    // More entries in one level than any engine reads ahead in one go.
    for (int i = 0; i < 600; ++i) back_up("/f" + std::to_string(i));
    back_up("/sub/g");
  }

  // A source file and the record of it.
  void back_up(const std::string& rel) {
    test::write_file(src + rel, "x");
    struct stat st;
    ASSERT_EQ(lstat((src + rel).c_str(), &st), 0);
    test::write_file(idx + rel, IndexFile::new_from_metadata(st).save());
  }

  // The walk's outcome on this engine and what it printed.
  std::string walk() {
    err_stream().start_capture();
    std::optional<Result<ChangeList>> result = perform_index_diff_with(GetParam(), src, idx);
    std::string err = err_stream().take_captured();
    EXPECT_EQ(err, "");
    if (!result) return "engine unavailable";
    if (!result->ok()) return result->error().short_form();
    return std::to_string(result->value().size()) + " changes";
  }

  test::TempDir tmp;
  std::string src = tmp / "src";
  std::string idx = tmp / "idx";
};

TEST_P(IndexRecordsWalk, AFileThatIsNoRecordRefusesTheWalkOnEveryEngine) {
  const std::string refused(kNotIndexRecords);
  struct Case {
    const char* at;  // in the index
    std::string content;
  };
  const Case cases[] = {
      {"/f0", "no record\n"},                      // the first the walk asks about
      {"/f577", "no record\n"},                    // far ahead of the walk
      {"/sub/g", std::string(5000, 'L')},          // larger than any record
      {"/vanished", "a file the source lacks\n"},  // listed for removal
      {"/sub/vanished", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::string before = test::exists(idx + c.at) ? test::read_file(idx + c.at) : "";
    test::write_file(idx + c.at, c.content);
    EXPECT_EQ(walk(), refused);
    if (before.empty()) {
      test::remove_tree(idx + c.at);
    } else {
      test::write_file(idx + c.at, before);
    }
  }
  // A file where the source has a directory is listed for removal too.
  test::remove_tree(idx + "/sub");
  test::write_file(idx + "/sub", "notes\n");
  EXPECT_EQ(walk(), refused);
}

TEST_P(IndexRecordsWalk, ADirectoryListedForRemovalIsLeftToTheApply) {
  test::write_file(idx + "/old/notes.txt", "not a record, checked before its removal\n");
  EXPECT_EQ(walk(), "1 changes");
}

INSTANTIATE_TEST_SUITE_P(Engines, IndexRecordsWalk, testing::ValuesIn(kEngines), engine_name);

}  // namespace
}  // namespace dorvex
