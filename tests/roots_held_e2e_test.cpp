// The three roots are held from the start: a root path swapped for a link
// or mounted over during the run is never followed, and the run stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/dialogue.h"
#include "support/harness.h"
#include "support/mount.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

std::string moved_over(const std::string& role) {
  return "Failed to apply: the " + role + " was moved or mounted over during the run\n";
}

// A backed-up tree with one file added and one removed since, and a
// directory outside the three whose every byte must stay.
struct Bed {
  TempDir dir;
  std::string src = dir / "src";
  std::string idx = dir / "idx";
  std::string dst = dir / "dst";
  std::string outside = dir / "outside";

  explicit Bed(int files = 2) {
    for (int i = 0; i < files; ++i)
      write_file(src + "/d" + std::to_string(i % 8) + "/f" + std::to_string(i), "x");
    write_file(src + "/gone", "removed later\n");
    write_file(outside + "/gone", "not ours\n");
    write_file(outside + "/d0/f0", "not ours either\n");
    RunResult first = run_dorvex({src, idx, dst}, "\n");
    EXPECT_EQ(first.status, 0) << first.err;
    unlink((src + "/gone").c_str());
    write_file(src + "/new", "added\n");
  }

  std::string root(const std::string& role) const {
    return role == "source" ? src : role == "index" ? idx : dst;
  }
};

// The root swapped for a link to the outside directory.
void swap_for_link(const std::string& root, const std::string& outside) {
  ASSERT_EQ(rename(root.c_str(), (root + ".moved").c_str()), 0);
  make_symlink(outside, root);
}

class SwappedAtThePrompt : public ::testing::TestWithParam<const char*> {};

TEST_P(SwappedAtThePrompt, StopsTheRunAndChangesNothing) {
  std::string role = GetParam();
  Bed bed;
  Snapshot root_before = snapshot(bed.root(role));
  Snapshot outside_before = snapshot(bed.outside);
  Dialogue dialogue;
  dialogue.args = {bed.src, bed.idx, bed.dst};
  dialogue.at_cue = [&] { swap_for_link(bed.root(role), bed.outside); };
  RunResult result = converse(dialogue);
  EXPECT_EQ(result.status, 30);
  EXPECT_TRUE(result.err.ends_with("Press Enter to to apply these actions.\n" + moved_over(role)))
      << result.err;
  EXPECT_EQ(snapshot(bed.outside), outside_before);
  EXPECT_EQ(snapshot(bed.root(role) + ".moved"), root_before);
}

INSTANTIATE_TEST_SUITE_P(Roles, SwappedAtThePrompt, ::testing::Values("source", "index", "target"));

// Exchanges two names again and again until killed.
pid_t start_swapping(const std::string& a, const std::string& b) {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The index inside a source that another user controls: the directory
// holding the index root is theirs, and they swap the root for a link to
// a directory of root's from the moment the listing is shown. Every other
// trial the index exists already; else the swaps begin once the run made it.
TEST(RootsHeld, IndexSwappedInALoopFromThePromptOnNeverLeadsOutside) {
  const char* long_tests = std::getenv("DORVEX_LONG_TESTS");
  int trials = long_tests && *long_tests && std::string(long_tests) != "0" ? 300 : 4;
  int stopped = 0;
  int at_prompt = 0;
  for (int trial = 0; trial < trials; ++trial) {
    TempDir dir;
    std::string src = dir / "src";
    std::string idx = src + "/.index";
    std::string outside = dir / "outside";
    make_dir(src);
    if (trial % 2 == 1) {
      ASSERT_EQ(run_dorvex({src, idx}, "\n").status, 0);
    }
    for (int i = 0; i < 200; ++i)
      write_file(src + "/d" + std::to_string(i % 8) + "/f" + std::to_string(i), "x");
    write_file(outside + "/d0/f0", "not ours\n");
    make_symlink(outside, src + "/.index-link");
    Snapshot outside_before = snapshot(outside);
    pid_t swapper = -1;
    Dialogue dialogue;
    dialogue.program = DORVEX_SMALL_BATCHES_BIN;
    dialogue.args = {src, idx};
    dialogue.at_cue = [&] { swapper = start_swapping(idx, src + "/.index-link"); };
    RunResult result = converse(dialogue);
    stop(swapper);
    EXPECT_TRUE(result.status == 0 || result.err.ends_with(moved_over("index"))) << result.err;
    EXPECT_TRUE(result.status == 0 || result.status == 30) << result.status;
    EXPECT_EQ(snapshot(outside), outside_before) << "trial " << trial;
    stopped += result.status == 30;
    at_prompt += result.err.ends_with("actions.\n" + moved_over("index"));
  }
  std::cout << "[ figures  ] runs stopped by a swap: " << stopped << " of " << trials << ", "
            << at_prompt << " of them at the prompt\n";
}

// Nothing the run writes lands on what was mounted over a root, and the
// index records nothing the target the run holds lacks.
void expect_index_vouches_only_for(const std::string& idx, const std::string& dst) {
  for (const auto& [path, node] : snapshot(idx)) {
    if (node.kind == 'f') {
      EXPECT_TRUE(exists(dst + "/" + path)) << path;
    }
  }
}

TEST(RootsHeld, DiskMountedAtTheTargetAtThePromptGetsNothing) {
  REQUIRE_ROOT("mount a tmpfs");
  Bed bed;
  Snapshot index_before = snapshot(bed.idx);
  Snapshot target_before = snapshot(bed.dst);
  std::optional<ScopedTmpfs> disk;
  Dialogue dialogue;
  dialogue.args = {bed.src, bed.idx, bed.dst};
  dialogue.at_cue = [&] { disk.emplace(bed.dst, "size=1m"); };
  RunResult result = converse(dialogue);
  ASSERT_TRUE(disk->ok()) << disk->error();
  EXPECT_EQ(result.status, 30);
  EXPECT_TRUE(result.err.ends_with(moved_over("target"))) << result.err;
  EXPECT_TRUE(snapshot(bed.dst).empty());
  disk.reset();
  EXPECT_EQ(snapshot(bed.dst), target_before);
  EXPECT_EQ(snapshot(bed.idx), index_before);
}

TEST(RootsHeld, TmpfsMountedOnTheTargetDuringTheApplyStopsIt) {
  REQUIRE_ROOT("mount a tmpfs");
  Bed bed(8);
  for (int i = 0; i < 2000; ++i)
    write_file(bed.src + "/e" + std::to_string(i % 8) + "/f" + std::to_string(i), "y");
  std::optional<ScopedTmpfs> disk;
  Dialogue dialogue;
  dialogue.program = DORVEX_SMALL_BATCHES_BIN;
  dialogue.args = {bed.src, bed.idx, bed.dst};
  dialogue.after_answer = [&] { disk.emplace(bed.dst, "size=1m"); };
  RunResult result = converse(dialogue);
  ASSERT_TRUE(disk->ok()) << disk->error();
  EXPECT_EQ(result.status, 30);
  EXPECT_TRUE(result.err.ends_with(moved_over("target"))) << result.err;
  EXPECT_TRUE(snapshot(bed.dst).empty());
  disk.reset();
  expect_index_vouches_only_for(bed.idx, bed.dst);
}

}  // namespace
}  // namespace dorvex::test
