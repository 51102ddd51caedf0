// Layouts that cannot be a backup and backup disks that are not there:
// each is refused before anything is listed, and nothing changes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/apply_texts.h"
#include "support/dialogue.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/mount.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

const std::string kListed = "performing index diff...\n";

template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& row) {
  return row.param.name;
}

std::string refused(const std::string& message) {
  return kListed + "Failed to generate index diff:\n    " + message + "\n";
}

// A backed-up source beside its index and target, all in one directory
// whose every byte a refused run must leave as it was.
struct Bed {
  TempDir dir;
  std::string src = dir / "src";
  std::string idx = dir / "idx";
  std::string dst = dir / "dst";
  std::vector<std::unique_ptr<ScopedMount>> mounts;

  Bed() {
    write_file(src + "/a", "first\n");
    write_file(src + "/sub/b", "second\n");
    RunResult first = run_dorvex({src, idx, dst}, "\n");
    EXPECT_EQ(first.status, 0) << first.err;
  }
  ~Bed() {
    while (!mounts.empty()) mounts.pop_back();  // the newest first
  }

  // `what` bound at `where`, made for it; false (with a failure) when the
  // mount is refused.
  bool bind(const std::string& what, const std::string& where) {
    make_dir(where);
    mounts.push_back(std::make_unique<ScopedMount>(what, where, nullptr, MS_BIND, ""));
    EXPECT_TRUE(mounts.back()->ok()) << mounts.back()->error();
    return mounts.back()->ok();
  }
};

struct RefusedLayout {
  const char* name;
  bool needs_root;
  // The arguments of the run, after setting up what they name.
  std::function<std::vector<std::string>(Bed&)> args;
  const char* message;
};

void PrintTo(const RefusedLayout& row, std::ostream* out) {
  *out << row.name;
}

const char kTargetIsSource[] = "the target is the source";
const char kTargetIsIndex[] = "the target is the index";
const char kSourceInTarget[] = "the source lies inside the target";
const char kTargetInIndex[] = "the target lies inside the index";
const char kSourceInIndex[] = "the source lies inside the index";

std::string link_to(Bed& bed, const std::string& dir) {
  std::string link = bed.dir / "link";
  make_symlink(dir, link);
  return link;
}

// The index kept on the backup disk, or inside the source, as the swapped
// arguments of such layouts would name it.
std::string index_moved_to(Bed& bed, const std::string& place) {
  EXPECT_EQ(rename(bed.idx.c_str(), place.c_str()), 0);
  return place;
}

const RefusedLayout kRefusedLayouts[] = {
    {"TargetIsTheSource", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, b.src};
     },
     kTargetIsSource},
    {"TargetIsTheSourceThroughDotDot", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, b.src + "/sub/.."};
     },
     kTargetIsSource},
    {"TargetIsTheSourceThroughALink", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, link_to(b, b.src)};
     },
     kTargetIsSource},
    {"TargetIsTheSourceBoundElsewhere", true,
     [](Bed& b) {
       b.bind(b.src, b.dir / "bound");
       return std::vector{b.src, b.idx, b.dir / "bound"};
     },
     kTargetIsSource},
    {"TargetIsTheIndex", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, b.idx};
     },
     kTargetIsIndex},
    {"TargetIsTheIndexThroughDotDot", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, b.src + "/../idx/"};
     },
     kTargetIsIndex},
    {"TargetIsTheIndexThroughALink", false,
     [](Bed& b) {
       return std::vector{b.src, link_to(b, b.idx), b.idx};
     },
     kTargetIsIndex},
    {"TargetIsTheIndexBoundElsewhere", true,
     [](Bed& b) {
       b.bind(b.idx, b.dir / "bound");
       return std::vector{b.src, b.dir / "bound", b.idx};
     },
     kTargetIsIndex},
    {"TargetIsANewIndex", false,
     [](Bed& b) {
       return std::vector{b.src, b.dir / "new", b.dir / "new/"};
     },
     kTargetIsIndex},
    {"SourceInsideTheTarget", false,
     [](Bed& b) {
       return std::vector{b.dst + "/sub", b.idx, b.dst};
     },
     kSourceInTarget},
    {"SourceInsideTheTargetThroughALink", false,
     [](Bed& b) {
       return std::vector{b.dst + "/sub", b.idx, link_to(b, b.dst)};
     },
     kSourceInTarget},
    {"SourceInsideTheTargetBoundElsewhere", true,
     [](Bed& b) {
       b.bind(b.dst, b.dir / "bound");
       return std::vector{b.dst + "/sub", b.idx, b.dir / "bound"};
     },
     kSourceInTarget},
    {"TargetInsideTheIndex", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, b.idx + "/sub"};
     },
     kTargetInIndex},
    {"NewTargetInsideTheIndex", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, b.idx + "/new/dst"};
     },
     kTargetInIndex},
    {"TargetInsideTheIndexThroughDotDot", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, b.dst + "/../idx/sub"};
     },
     kTargetInIndex},
    {"NewTargetInsideANewIndex", false,
     [](Bed& b) {
       return std::vector{b.src, b.dir / "new", b.dir / "new/dst"};
     },
     kTargetInIndex},
    {"SourceInsideTheIndexWithATarget", false,
     [](Bed& b) {
       return std::vector{b.idx + "/sub", b.idx, b.dst};
     },
     kSourceInIndex},
    // The swapped arguments where the index lies on the backup disk or in
    // the source; other swaps meet an index that holds no index records.
    {"SwappedWithTheIndexOnTheTarget", false,
     [](Bed& b) {
       return std::vector{index_moved_to(b, b.dst + "/.index"), b.src, b.dst};
     },
     kSourceInTarget},
    {"SwappedWithTheIndexInTheSource", false,
     [](Bed& b) {
       return std::vector{index_moved_to(b, b.src + "/.index"), b.src, b.dst};
     },
     kSourceInIndex},
    {"SwappedWithTheIndexInTheSourceWithoutATarget", false,
     [](Bed& b) {
       return std::vector{index_moved_to(b, b.src + "/.index"), b.src};
     },
     kSourceInIndex},
};

class RefusedLayouts : public ::testing::TestWithParam<RefusedLayout> {};

TEST_P(RefusedLayouts, EndWithStatus20AndChangeNothing) {
  const RefusedLayout& row = GetParam();
  if (row.needs_root) {
    REQUIRE_ROOT("bind-mount a directory");
  }
  Bed bed;
  write_file(bed.src + "/new", "not backed up yet\n");
  std::vector<std::string> args = row.args(bed);
  Snapshot before = snapshot(bed.dir.path());
  RunOptions options;
  options.args = args;
  options.keep_stdin_open = true;  // a read would block until the timeout
  RunResult result = run(options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 20);
  EXPECT_EQ(result.err, refused(row.message));
  EXPECT_EQ(snapshot(bed.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedLayouts, ::testing::ValuesIn(kRefusedLayouts),
                         row_name<RefusedLayout>);

const std::string kTargetSkipped =
    "[info] source contains target, but target will not be part of the backup.\n";

TEST(Layouts, TargetInsideTheSourceIsLeftOutOfTheBackup) {
  TempDir dir;
  std::string src = dir / "src";
  write_file(src + "/a", "first\n");
  std::string dst = src + "/usb/backup";
  make_dir(src + "/usb");
  // The first run makes the target; the walk cannot have met it.
  RunResult first = run_dorvex({src, dir / "idx", dst}, "\n");
  ASSERT_EQ(first.status, 0) << first.err;
  RunResult second = run_dorvex({src, dir / "idx", dst}, "\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, kListed + kTargetSkipped + "done! found no changes.\n");

  write_file(src + "/usb/b", "second\n");
  RunResult third = run_dorvex({src, dir / "idx", src + "/usb/../usb/backup/"}, "\n");
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(
      third.err.starts_with(kListed + kTargetSkipped + "done! found 1 changes:\n  +  usb/b\n"))
      << third.err;
  Snapshot backed_up = snapshot(dst);
  EXPECT_EQ(backed_up.size(), 3u) << ::testing::PrintToString(backed_up);  // a, usb, usb/b
  EXPECT_EQ(backed_up["usb/b"].content, "second\n");
}

// The index kept on the backup disk: a target step at the index, inside it
// or over it warns and leaves it alone; the index keeps what it records.
TEST(Layouts, IndexInsideTheTargetIsNeverWrittenByATargetStep) {
  TempDir dir;
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  std::string idx = dst + "/keep/idx";
  write_file(src + "/keep/a", "beside the index\n");
  write_file(src + "/keep/idx/f", "where the index is\n");
  write_file(src + "/other", "elsewhere\n");
  make_dir(dst + "/keep");
  RunResult first = run_dorvex({src, idx, dst}, "\n");
  EXPECT_EQ(first.status, 0);
  std::string target_dir = in_quotes(idx);
  const std::string why = "the index lies at or below this path";
  EXPECT_NE(first.err.find(create_warning(target_dir, why)), std::string::npos) << first.err;
  EXPECT_NE(
      first.err.find(copy_warning(in_quotes(src + "/keep/idx/f"), in_quotes(idx + "/f"), why)),
      std::string::npos)
      << first.err;
  EXPECT_EQ(read_file(dst + "/keep/a"), "beside the index\n");
  EXPECT_FALSE(exists(idx + "/f"));
  EXPECT_FALSE(exists(idx + "/idx"));

  // The directory that holds the index goes from the source: it stays.
  remove_tree(src + "/keep");
  Snapshot index_before = snapshot(idx);
  RunResult second = run_dorvex({src, idx, dst}, "\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.err.find(remove_dir_warning(in_quotes(dst + "/keep"), in_quotes(idx + "/keep"),
                                               "other error: " + why)),
            std::string::npos)
      << second.err;
  EXPECT_EQ(snapshot(idx), index_before);
  EXPECT_EQ(read_file(dst + "/keep/a"), "beside the index\n");
}

TEST(Layouts, FirstRunMakesTheIndexInTheTargetItMakes) {
  TempDir dir;
  write_file(dir / "src/a", "first\n");
  RunResult first = run_dorvex({dir / "src", dir / "dst/idx", dir / "dst"}, "\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(read_file(dir / "dst/a"), "first\n");
  EXPECT_TRUE(exists(dir / "dst/idx/a"));
  RunResult second = run_dorvex({dir / "src", dir / "dst/idx", dir / "dst"}, "\n");
  EXPECT_EQ(second.err, kListed + "done! found no changes.\n");
}

// ---------------------------------------------------------------------------
// The backup disk is there.

const char kTargetHoldsNone[] =
    "the target holds none of the backup the index records: is its disk mounted? (a new target "
    "needs a new index)";
const char kSourceEmpty[] =
    "the source is empty but the index records a backup: is its disk mounted?";

struct MissingDisk {
  const char* name;
  bool needs_root;
  std::function<std::vector<std::string>(Bed&)> args;
  const char* message;
};

void PrintTo(const MissingDisk& row, std::ostream* out) {
  *out << row.name;
}

std::string empty_dir(Bed& bed) {
  make_dir(bed.dir / "empty");
  return bed.dir / "empty";
}

const MissingDisk kMissingDisks[] = {
    {"TargetIsAnEmptyMountPoint", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, empty_dir(b)};
     },
     kTargetHoldsNone},
    {"TargetDoesNotExist", false,
     [](Bed& b) {
       return std::vector{b.src, b.idx, b.dir / "gone"};
     },
     kTargetHoldsNone},
    {"TargetHoldsOnlyOurProbe", false,
     [](Bed& b) {
       write_file(b.dir / "empty/.dorvex-names", "");
       return std::vector{b.src, b.idx, b.dir / "empty"};
     },
     kTargetHoldsNone},
    {"TargetIsAFreshExt4", true,
     [](Bed& b) {
       auto disk = std::make_shared<LoopMount>(FsKind::ext4);
       EXPECT_TRUE(disk->mounted()) << disk->skip_reason();
       EXPECT_TRUE(exists(*disk / "lost+found"));
       b.bind(disk->path(), b.dir / "disk");
       return std::vector{b.src, b.idx, b.dir / "disk"};
     },
     kTargetHoldsNone},
    {"SourceIsEmptyFromCron", false,
     [](Bed& b) {
       return std::vector{empty_dir(b), b.idx, b.dst};
     },
     kSourceEmpty},
    {"SourceIsEmptyWithoutATarget", false,
     [](Bed& b) {
       return std::vector{empty_dir(b), b.idx};
     },
     kSourceEmpty},
};

class MissingDisks : public ::testing::TestWithParam<MissingDisk> {};

TEST_P(MissingDisks, EndWithStatus20AndChangeNothing) {
  const MissingDisk& row = GetParam();
  if (row.needs_root) {
    REQUIRE_ROOT("mount a disk image");
  }
  Bed bed;
  std::vector<std::string> args = row.args(bed);
  Snapshot before = snapshot(bed.dir.path());
  RunResult result = run_dorvex(args, "\n");
  EXPECT_EQ(result.status, 20);
  EXPECT_EQ(result.err, refused(row.message));
  EXPECT_EQ(snapshot(bed.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Table, MissingDisks, ::testing::ValuesIn(kMissingDisks),
                         row_name<MissingDisk>);

TEST(BackupDisks, SourceHoldingOnlyTheIndexCountsAsEmpty) {
  TempDir dir;
  std::string src = dir / "src";
  write_file(src + "/a", "first\n");
  ASSERT_EQ(run_dorvex({src, src + "/idx"}, "\n").status, 0);
  ASSERT_EQ(unlink((src + "/a").c_str()), 0);
  Snapshot before = snapshot(dir.path());
  RunResult result = run_dorvex({src, src + "/idx"}, "\n");
  EXPECT_EQ(result.status, 20);
  EXPECT_EQ(result.err, refused(kSourceEmpty));
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(BackupDisks, FirstRunsAreNeverRefused) {
  TempDir dir;
  write_file(dir / "src/a", "first\n");
  make_dir(dir / "empty-index");
  make_dir(dir / "mount-point");
  for (const std::string& index : {dir / "idx", dir / "empty-index"}) {
    RunResult result = run_dorvex({dir / "src", index, dir / "mount-point"}, "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    remove_tree(dir / "mount-point/a");
  }
  make_dir(dir / "empty-source");
  RunResult empty = run_dorvex({dir / "empty-source", dir / "new-index"}, "\n");
  EXPECT_EQ(empty.status, 0) << empty.err;
}

// On a terminal whoever runs it sees every removal and is asked.
TEST(BackupDisks, EmptySourceOnATerminalListsTheRemovalsAndAsks) {
  Bed bed;
  Dialogue dialogue;
  dialogue.args = {empty_dir(bed), bed.idx, bed.dst};
  dialogue.on_terminal = true;
  dialogue.answer = "\x03";  // declined
  RunResult result = converse(dialogue);
  EXPECT_NE(result.err.find("done! found 2 changes:\r\n [-] sub\r\n  -  a\r\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Press Enter to to apply these actions.\r\n"), std::string::npos);
  EXPECT_EQ(read_file(bed.dst + "/a"), "first\n");
}

TEST(BackupDisks, DiskUnmountedBetweenTwoRunsIsRefused) {
  REQUIRE_ROOT("mount a disk image");
  TempDir dir;
  write_file(dir / "src/a", "first\n");
  make_dir(dir / "mnt");
  LoopMount disk(FsKind::ext4);
  ASSERT_TRUE(disk.mounted()) << disk.skip_reason();
  {
    ScopedMount at_mnt(disk.path(), dir / "mnt", nullptr, MS_BIND, "");
    ASSERT_TRUE(at_mnt.ok()) << at_mnt.error();
    RunResult first = run_dorvex({dir / "src", dir / "idx", dir / "mnt/backup"}, "\n");
    ASSERT_EQ(first.status, 0) << first.err;
  }
  write_file(dir / "src/b", "second\n");
  Snapshot before = snapshot(dir.path());
  RunResult second = run_dorvex({dir / "src", dir / "idx", dir / "mnt/backup"}, "\n");
  EXPECT_EQ(second.status, 20);
  EXPECT_EQ(second.err, refused(kTargetHoldsNone));
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace dorvex::test
