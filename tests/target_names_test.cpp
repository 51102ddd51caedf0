// The decisions about names on a target that folds their case, against a
// small fake of what the trees say; the fold key; the probe on the machine's
// own (case-preserving) file system. The real folding file systems are in
// casefold_realfs_test.
#include "target_names.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/name_folding.h"
#include "platform/open_beneath.h"
#include "support/harness.h"
#include "support/tree.h"

namespace dorvex {
namespace {

// A target that folds as the fold key does, a source directory of names and
// kinds, and the names whose backups the target holds.
class FakeDirNames : public DirNames {
 public:
  FakeDirNames(std::map<std::string, bool> source_is_dir, std::set<std::string> backed_up)
      : source_(std::move(source_is_dir)), backed_up_(std::move(backed_up)) {}

  Result<std::vector<SourceName>> source_twins(const std::string& name) override {
    std::vector<SourceName> twins;
    for (const auto& [other, dir] : source_) {
      if (other != name && fold_key(other) == fold_key(name)) twins.push_back({other, dir});
    }
    return twins;
  }
  Result<bool> backed_up(const std::string& name) override { return backed_up_.count(name) > 0; }
  Result<std::optional<size_t>> same_in_target(
      const std::string& name, const std::vector<std::string>& candidates) override {
    ++questions;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (fold_key(candidates[i]) == fold_key(name)) return std::optional<size_t>(i);
    }
    return std::optional<size_t>();
  }

  int questions = 0;

 private:
  std::map<std::string, bool> source_;
  std::set<std::string> backed_up_;
};

constexpr bool kDir = true;
constexpr bool kFile = false;

TEST(NameTakenByTwin, OnlyWhereAnotherSourceEntryHasItsBackupThere) {
  struct Case {
    const char* what;
    std::map<std::string, bool> source;
    std::set<std::string> backed_up;
    std::string name;
    bool taken;
  };
  const Case cases[] = {
      {"an update of its own backup",
       {{"a.txt", kFile}, {"A.TXT", kFile}},
       {"a.txt", "A.TXT"},
       "a.txt",
       false},
      {"a case-only rename", {{"img.jpg", kFile}}, {"IMG.JPG"}, "img.jpg", false},
      {"a pair that folds to one",
       {{"Readme.txt", kFile}, {"README.txt", kFile}},
       {"Readme.txt"},
       "README.txt",
       true},
      {"a pair of which neither is backed up yet",
       {{"Readme.txt", kFile}, {"README.txt", kFile}},
       {},
       "README.txt",
       false},
  };
  for (const Case& c : cases) {
    FakeDirNames names(c.source, c.backed_up);
    Result<bool> taken = name_taken_by_twin(names, c.name);
    ASSERT_TRUE(taken.ok()) << c.what;
    EXPECT_EQ(taken.value(), c.taken) << c.what;
  }
}

TEST(HolderOfRemoved, TheSourceSpellingOfTheSameKindThatReachesTheEntry) {
  struct Case {
    const char* what;
    std::map<std::string, bool> source;
    std::string removed;
    bool is_dir;
    std::optional<std::string> holder;
  };
  const Case cases[] = {
      {"a vanished entry", {{"kept", kFile}}, "old", kFile, {}},
      {"a renamed directory", {{"summer", kDir}}, "Summer", kDir, "summer"},
      {"a renamed file", {{"img.jpg", kFile}}, "IMG.JPG", kFile, "img.jpg"},
      {"a file whose other spelling is now a directory", {{"foo", kDir}}, "Foo", kFile, {}},
      {"a file that became a directory of the same name", {{"p", kDir}}, "p", kFile, {}},
  };
  for (const Case& c : cases) {
    FakeDirNames names(c.source, {});
    Result<std::optional<std::string>> holder = holder_of_removed(names, c.removed, c.is_dir);
    ASSERT_TRUE(holder.ok()) << c.what;
    EXPECT_EQ(holder.value(), c.holder) << c.what;
  }
}

TEST(HolderOfRemoved, AnOrdinaryRemovalAsksTheTargetNothing) {
  FakeDirNames names({{"a", kFile}, {"b", kDir}}, {"a", "b", "old"});
  ASSERT_TRUE(holder_of_removed(names, "old", kFile).ok());
  EXPECT_EQ(names.questions, 0);
}

TEST(FoldKey, SpellingsThatDifferInCaseShareAKeyAndOthersDoNot) {
  EXPECT_EQ(fold_key("Summer 2023"), fold_key("sUMMER 2023"));
  EXPECT_EQ(fold_key("\xC3\x89t\xC3\xA9"), fold_key("\xC3\xA9T\xC3\x89"));  // Été, éTÉ
  EXPECT_EQ(fold_key("\xC4\xB1"), fold_key("i"));  // dotless i: both upper-case to I
  EXPECT_NE(fold_key("a.txt"), fold_key("b.txt"));
  EXPECT_EQ(fold_key("bad\xFF"), fold_key("BAD\xFF"));  // a stray byte stands for itself
}

// A run killed while its probe stood leaves it behind, perhaps with an
// empty directory of a same_name question in it; the next probe clears it.
TEST(NameFolding, ACasePreservingDirectoryKeepsNoProbeNotEvenOneLeftByAKilledRun) {
  for (bool leftover : {false, true}) {
    test::TempDir dir;
    if (leftover) test::make_dir(dir / ".dorvex-names/Summer 2023");
    Result<Fd> fd = open_dir(dir.path());
    ASSERT_TRUE(fd.ok());
    {
      Result<NameFolding> folding = NameFolding::probe(fd.value().get(), ".dorvex-names");
      ASSERT_TRUE(folding.ok()) << folding.error().short_form();
      EXPECT_FALSE(folding.value().folds());
    }
    EXPECT_TRUE(test::snapshot(dir.path()).empty()) << "leftover " << leftover;
  }
}

// The probe lives at the target root under a name that no entry of the
// backup can have: an empty directory of that name in the source is backed
// up and kept like any other, on every run.
TEST(NameFolding, TheProbeNeverTakesANameTheSourceHolds) {
  test::TempDir dir;
  test::make_dir(dir / "src/.dorvex-names");
  test::make_dir(dir / "src/.DORVEX-NAMES-1");
  test::make_dir(dir / "dst");
  // The second run updates a file, which asks the target about the name.
  for (const char* contents : {"a", "bb"}) {
    test::write_file(dir / "src/a.txt", contents);
    test::RunResult result = test::run_dorvex({dir / "src", dir / "idx", dir / "dst"}, "\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("[warn]"), std::string::npos) << result.err;
  }
  EXPECT_EQ(test::snapshot(dir / "dst"), test::snapshot(dir / "src"));
}

}  // namespace
}  // namespace dorvex
