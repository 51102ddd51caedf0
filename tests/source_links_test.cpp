// Which source links are copied as the file they reach, and making a link
// in the target in place of whatever file or link stands there.
#include "source_links.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/temp_copy.h"
#include "support/tree.h"

namespace dorvex {
namespace {

using test::Node;
using test::Snapshot;
using test::TempDir;

TEST(CopiedAsFile, OnlyARegularFileOfTheRunsOwnReachOrOfTheLinksOwner) {
  constexpr uid_t kRoot = 0, kUser = 1000, kOther = 1001;
  struct Case {
    const char* what;
    LinkFacts facts;
    bool copied;
  };
  const Case cases[] = {
      {"a user's own file", {kUser, true, kUser, false, false}, true},
      {"another's file, read as an ordinary user", {kUser, true, kOther, false, false}, true},
      {"another's file, read as root", {kUser, true, kOther, false, true}, false},
      {"the link's owner's file, read as root", {kUser, true, kUser, false, true}, true},
      {"root's link to a user's file, read as root", {kRoot, true, kUser, false, true}, true},
      {"a directory, a device, a pipe", {kUser, false, kUser, false, false}, false},
      {"a file of /proc", {kUser, true, kUser, true, false}, false},
      {"a file of /proc, root's link, as root", {kRoot, true, kRoot, true, true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(copied_as_file(c.facts), c.copied) << c.what;
}

std::string error_of(const Status& status) {
  return status.ok() ? "ok" : status.error().short_form();
}

// A file, a link to outside (never followed: what it reaches stays) and a
// leftover link at the temporary name are replaced; a directory is not.
TEST(LinkToAt, ReplacesAFileOrALinkAndRefusesADirectory) {
  TempDir dir;
  test::write_file(dir / "outside", "untouched");
  test::write_file(dir / "t/file", "old copy");
  test::make_symlink(dir / "outside", dir / "t/link");
  test::make_symlink("torn", dir / "t/.dorvex-link.tmp");
  test::write_file(dir / "t/dir/kept", "kept");
  Result<Fd> t = open_at(AT_FDCWD, (dir / "t").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(t.ok());
  auto all_leftovers = [](const char*) { return true; };
  for (const char* name : {"file", "link", "new"}) {
    EXPECT_EQ(error_of(link_to_at("text", t.value().get(), name, all_leftovers)), "ok") << name;
  }
  EXPECT_EQ(error_of(link_to_at("text", t.value().get(), "dir", all_leftovers)),
            "Is a directory (os error 21)");
  EXPECT_EQ(test::snapshot(dir / "t"), (Snapshot{{"file", {'l', 0, "text"}},
                                                 {"link", {'l', 0, "text"}},
                                                 {"new", {'l', 0, "text"}},
                                                 {"dir", {'d', 0755, ""}},
                                                 {"dir/kept", {'f', 0644, "kept"}}}));
  EXPECT_EQ(test::read_file(dir / "outside"), "untouched");
}

}  // namespace
}  // namespace dorvex
