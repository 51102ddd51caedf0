// Backups onto file systems that fold the case of names (exFAT, NTFS mounted
// to ignore case) and, for contrast, NTFS keeping case apart: a case-only
// rename keeps every byte, and names that fold to one are refused with a
// warning on every run while the other entry's backup stays whole. Source and
// index stay on the machine's own file system.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>

#include "platform/quote.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

const std::string kNoChanges = "performing index diff...\ndone! found no changes.\n";
const std::string kNameTaken =
    "the target already holds this name for another source entry: the target file system folds "
    "the case of names";
const std::string kNameAboveTaken =
    "the target already holds the name of a directory above it for another source entry: the "
    "target file system folds the case of names";

// A kind, a length and a digest of the bytes: short enough to print.
std::string digest(char kind, const std::string& content) {
  return std::string(1, kind) + " " + std::to_string(content.size()) + " " +
         std::to_string(std::hash<std::string>{}(content));
}

// Every source entry read back from the target under its source spelling,
// and the target holding nothing else. (lowntfs-3g ignoring case lists every
// name in lower case, so a listing need not show the source's spelling.)
void expect_backup_of(const std::string& source, const std::string& target) {
  std::map<std::string, std::string> expected, found;
  for (const auto& [path, node] : snapshot(source)) {
    expected[path] = digest(node.kind, node.content);
    std::string at = target + "/" + path;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) continue;
    found[path] = S_ISDIR(st.st_mode) ? digest('d', "") : digest('f', read_file(at));
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(snapshot(target).size(), expected.size());
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& [path, node] : snapshot(dir)) {
    if (path.find('/') == std::string::npos) names.push_back(path);
  }
  return names;
}

std::string bytes(size_t count, unsigned seed) {
  std::string out(count, '\0');
  for (char& c : out) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  return out;
}

size_t warnings_in(const std::string& err) {
  size_t count = 0;
  for (size_t at = err.find("[warn]"); at != std::string::npos; at = err.find("[warn]", at + 1))
    ++count;
  return count;
}

class CaseFolding : public ::testing::TestWithParam<FsKind> {
 protected:
  void SetUp() override {
    if (!mount_.mounted()) GTEST_SKIP() << mount_.skip_reason();
  }

  RunResult backup() { return run_dorvex({src_, idx_, dst_}, "\n"); }

  std::string copy_warning(const std::string& p, const std::string& message) const {
    return "\n[warn] couldn't copy file from " + quote_path(src_ + "/" + p) + " to " +
           quote_path(dst_ + "/" + p) + ": " + message + "\n";
  }

  std::string create_warning(const std::string& p, const std::string& message) const {
    return "\n[warn] couldn't create directory " + quote_path(dst_ + "/" + p) + ": " + message +
           "\n";
  }

  LoopMount mount_{GetParam()};
  TempDir local_;
  std::string src_ = local_ / "src";
  std::string idx_ = local_ / "idx";
  std::string dst_ = mount_ / "dst";
};

TEST_P(CaseFolding, CaseOnlyRenamesOfADirectoryAndAFileKeepEveryByte) {
  write_file(src_ + "/Photos/Summer 2023/IMG_0001.JPG", bytes(300000, 1));
  write_file(src_ + "/Photos/Summer 2023/IMG_0003.JPG", bytes(5000, 3));
  write_file(src_ + "/Photos/IMG_0002.JPG", bytes(70000, 2));
  RunResult first = backup();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(warnings_in(first.err), 0u) << first.err;

  ASSERT_EQ(rename((src_ + "/Photos/Summer 2023").c_str(), (src_ + "/Photos/summer 2023").c_str()),
            0);
  ASSERT_EQ(
      rename((src_ + "/Photos/IMG_0002.JPG").c_str(), (src_ + "/Photos/img_0002.jpg").c_str()), 0);
  RunResult renamed = backup();
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(warnings_in(renamed.err), 0u) << renamed.err;
  expect_backup_of(src_, dst_);
  if (GetParam() != FsKind::ntfs_ignore_case) {  // it lists every name in lower case
    EXPECT_EQ(names_in(dst_ + "/Photos"),
              (std::vector<std::string>{"img_0002.jpg", "summer 2023"}));
  }
  EXPECT_EQ(backup().err, kNoChanges);
}

TEST_P(CaseFolding, NamesThatFoldToOneWarnOnEveryRunAndLoseNothingOfTheOther) {
  write_file(src_ + "/docs/Readme.txt", "readme, mixed case\n");
  write_file(src_ + "/docs/README.txt", "README, UPPER CASE\n");
  write_file(src_ + "/Music/a.mp3", "music\n");
  write_file(src_ + "/MUSIC/a.mp3", "MUSIC\n");
  if (!mount_.traits().folds_case) {
    EXPECT_EQ(warnings_in(backup().err), 0u);
    expect_backup_of(src_, dst_);
    EXPECT_EQ(backup().err, kNoChanges);
    return;
  }
  for (int run = 1; run <= 3; ++run) {
    RunResult result = backup();
    EXPECT_EQ(result.status, 0) << result.err;
    // Which spelling came first is the source listing's order; the index
    // records only the one backed up.
    ASSERT_EQ(names_in(idx_ + "/docs").size(), 1u) << "run " << run;
    std::string kept_doc = names_in(idx_ + "/docs")[0];
    std::string lost_doc = kept_doc == "Readme.txt" ? "README.txt" : "Readme.txt";
    std::string kept_dir = exists(idx_ + "/Music") ? "Music" : "MUSIC";
    std::string lost_dir = kept_dir == "Music" ? "MUSIC" : "Music";
    EXPECT_FALSE(exists(idx_ + "/" + lost_dir));
    EXPECT_EQ(snapshot(dst_).size(), 4u);  // docs, its file, the directory and its file
    EXPECT_EQ(read_file(dst_ + "/docs/" + kept_doc), read_file(src_ + "/docs/" + kept_doc));
    EXPECT_EQ(read_file(dst_ + "/" + kept_dir + "/a.mp3"),
              read_file(src_ + "/" + kept_dir + "/a.mp3"));
    EXPECT_EQ(warnings_in(result.err), 3u) << result.err;
    EXPECT_NE(result.err.find(copy_warning("docs/" + lost_doc, kNameTaken)), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(create_warning(lost_dir, kNameTaken)), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(copy_warning(lost_dir + "/a.mp3", kNameAboveTaken)),
              std::string::npos)
        << result.err;
    if (run > 1) {
      EXPECT_NE(result.err.find("done! found 3 changes:\n"), std::string::npos) << result.err;
    }
  }
}

std::string kind_name(const ::testing::TestParamInfo<FsKind>& info) {
  std::string name = traits(info.param).name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Targets, CaseFolding,
                         ::testing::Values(FsKind::exfat, FsKind::ntfs_ignore_case, FsKind::ntfs),
                         kind_name);

}  // namespace
}  // namespace dorvex::test
