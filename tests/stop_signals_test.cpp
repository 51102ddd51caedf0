// A stop signal removes marked directories as well as files: a directory
// marked before the directories made in it goes once they have gone, in
// whatever order the table holds them; what nobody marked stays, and so
// does the directory that holds it.
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/child.h"
#include "support/tree.h"

namespace dorvex {
namespace {

// Marks `outer` and `outer/inner` in `root` (outer first, so its slot comes
// first), then stops by SIGTERM.
void mark_and_stop(const std::string& root, const std::string& foreign) {
  test::in_child([&]() -> std::string {
    remove_temporary_file_on_stop_signals();
    int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    TemporaryFileMark outer, inner;
    outer.reserve(dir, "outer", true);
    ::mkdirat(dir, "outer", 0700);
    outer.made();
    int outer_dir = ::openat(dir, "outer", O_PATH | O_DIRECTORY | O_CLOEXEC);
    inner.reserve(outer_dir, "inner", true);
    ::mkdirat(outer_dir, "inner", 0700);
    inner.made();
    if (!foreign.empty()) test::write_file(root + "/outer/" + foreign, "not ours\n");
    ::raise(SIGTERM);
    return "the signal did not end the process";
  });
}

TEST(StopSignals, RemoveMarkedDirectoriesInnermostFirst) {
  test::TempDir root;
  mark_and_stop(root.path(), "");
  EXPECT_TRUE(test::snapshot(root.path()).empty());
}

TEST(StopSignals, KeepADirectoryThatHoldsWhatNobodyMarked) {
  test::TempDir root;
  mark_and_stop(root.path(), "kept");
  EXPECT_FALSE(test::exists(root / "outer/inner"));
  EXPECT_EQ(test::read_file(root / "outer/kept"), "not ours\n");
}

}  // namespace
}  // namespace dorvex
