// A backup restored with the everyday tools (cp -a, rsync -a): what comes
// back as it was in the source, links included, and what a backup does not
// keep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::RunOptions;
using test::TempDir;

constexpr int64_t kOldTime = 1000000000;

struct BackedUp {
  TempDir dir;
  std::string source = dir / "source";
  std::string index = dir / "index";
  std::string target = dir / "target";
  std::string restored = dir / "restored";

  BackedUp() {
    test::write_file(source + "/a", "alpha");
    test::set_mtime(source + "/a", kOldTime);
    test::write_file(source + "/bin/run", "#!/bin/sh\n", 0755);
    test::write_file(source + "/private", "secret", 0600);
    test::write_file(source + "/sealed/inside", "kept");
    chmod((source + "/sealed").c_str(), 0555);
    test::write_file(source + "/h1", "shared");
    link((source + "/h1").c_str(), (source + "/h2").c_str());
    if (test::is_root()) chown((source + "/private").c_str(), test::kNobody, test::kNobody);
    test::make_symlink("bin", source + "/to_dir");
    test::make_symlink("nowhere", source + "/dangling");
    test::make_symlink("a", source + "/to_a");
  }
};

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

struct RestoreTool {
  const char* name;
  // The arguments that copy the backup `target` into the directory `into`.
  std::vector<std::string> (*args)(const std::string& target, const std::string& into);
};

void PrintTo(const RestoreTool& tool, std::ostream* out) {
  *out << tool.name;
}

class Restore : public testing::TestWithParam<RestoreTool> {};

TEST_P(Restore, GivesBackContentsModesDirectoriesAndLinksButNotTimesOwnersOrHardLinks) {
  const std::string tool = find_program(GetParam().name);
  if (tool.empty()) GTEST_SKIP() << GetParam().name << " is not installed";
  BackedUp trees;
  test::RunResult backup = test::run_dorvex({trees.source, trees.index, trees.target});
  ASSERT_EQ(backup.status, 0) << backup.err;
  ASSERT_EQ(backup.err.find("[warn]"), std::string::npos) << backup.err;

  test::make_dir(trees.restored);
  RunOptions options;
  options.program = tool;
  options.args = GetParam().args(trees.target, trees.restored);
  test::RunResult restore = test::run(options);
  ASSERT_EQ(restore.status, 0) << restore.err;

  // A target directory is made writable for its owner, so later runs can
  // fill it.
  test::Snapshot expected = test::snapshot(trees.source);
  expected["sealed"].mode = 0755;
  // The link to a file of its owner was backed up as that file; the others
  // come back as links with their text.
  expected["to_a"] = expected["a"];
  EXPECT_EQ(test::snapshot(trees.restored), expected);

  struct stat a, h1, h2, secret;
  ASSERT_EQ(lstat((trees.restored + "/a").c_str(), &a), 0);
  ASSERT_EQ(lstat((trees.restored + "/h1").c_str(), &h1), 0);
  ASSERT_EQ(lstat((trees.restored + "/h2").c_str(), &h2), 0);
  ASSERT_EQ(lstat((trees.restored + "/private").c_str(), &secret), 0);
  EXPECT_NE(a.st_mtime, kOldTime) << "the backup copy carries the time it was made";
  EXPECT_NE(h1.st_ino, h2.st_ino) << "each name of a hard link is a copy of its own";
  EXPECT_EQ(secret.st_uid, geteuid()) << "the backup's files belong to the user who ran it";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Restore,
    testing::Values(RestoreTool{"cp",
                                [](const std::string& target, const std::string& into) {
                                  return std::vector<std::string>{"-a", target + "/.", into};
                                }},
                    RestoreTool{"rsync",
                                [](const std::string& target, const std::string& into) {
                                  return std::vector<std::string>{"-a", target + "/", into + "/"};
                                }}),
    [](const testing::TestParamInfo<RestoreTool>& tool) { return std::string(tool.param.name); });

}  // namespace
}  // namespace dorvex
