// A disk pulled at any moment: the target on its own ext4 file system (an
// image on a loop device, as a USB disk is), the image copied as the device
// holds it, without a sync, and mounted the way the next plug-in would. Every
// record the index holds that equals its source file's must have the
// complete copy on that disk. A copy of the image sees every write the file
// system has sent to the device, flushed or not, so a system-call trace
// checks the order itself: a sync of the target before each batch of index
// writes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reliability/killer.h"
#include "reliability/syscalls.h"
#include "reliability/trees.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/tree.h"

namespace dorvex::reliability {
namespace {

bool long_tests() {
  const char* value = std::getenv("DORVEX_LONG_TESTS");
  return value && *value && std::string(value) != "0";
}

test::RunResult command(const std::string& program, std::vector<std::string> args) {
  test::RunOptions options;
  options.program = program;
  options.args = std::move(args);
  options.timeout = std::chrono::milliseconds(120000);
  return test::run(options);
}

void unmount(const std::string& at) {
  if (::umount2(at.c_str(), 0) != 0) ::umount2(at.c_str(), MNT_DETACH);
}

// What the device under `disk` holds now, written back or not, as the next
// plug-in sees it: the image copied without a sync, its journal replayed as
// a mount would, checked by fsck (which must find nothing), mounted at `at`
// (read-only unless `options` say otherwise).
void mount_pulled_copy(const test::LoopMount& disk, const std::string& copy, const std::string& at,
                       const std::string& options = "loop,ro") {
  test::RunResult copied = command("/bin/cp", {"--sparse=always", disk.image(), copy});
  ASSERT_EQ(copied.status, 0) << copied.err;
  test::RunResult replayed = command("/usr/sbin/e2fsck", {"-E", "journal_only", "-y", copy});
  ASSERT_EQ(replayed.status, 0) << replayed.err << replayed.out;
  test::RunResult checked = command("/usr/sbin/fsck.ext4", {"-fn", copy});
  ASSERT_EQ(checked.status, 0) << "the pulled disk does not check clean:\n" << checked.out;
  if (!test::exists(at)) test::make_dir(at);
  test::RunResult mounted = command("/usr/bin/mount", {"-t", "ext4", "-o", options, copy, at});
  ASSERT_EQ(mounted.status, 0) << mounted.err;
}

class PulledDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << disk_.skip_reason();
    for (const char* tool : {"/usr/sbin/e2fsck", "/usr/sbin/fsck.ext4", "/usr/bin/mount"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    generate_tree(src, TreeShape{30, 1500, 10, 3}, 41);
  }

  void TearDown() override {
    if (pulled_mounted_) unmount(pulled);
  }

  // The pulled copy of the target, mounted at `pulled`.
  std::string pull() {
    if (pulled_mounted_) unmount(pulled);
    test::remove_tree(work / "pulled.img");
    mount_pulled_copy(disk_, work / "pulled.img", pulled);
    pulled_mounted_ = !::testing::Test::HasFatalFailure();
    return pulled + "/dst";
  }

  // The removal of what a trial left is made durable before the next one,
  // so an older complete copy on the device cannot stand in for a lost one.
  void fresh_trees() {
    test::remove_tree(idx);
    test::remove_tree(dst);
    sync();
  }

  test::TempDir work;
  std::string src = work / "src";
  std::string idx = work / "idx";  // on the machine's own disk, which stays
  std::string pulled = work / "pulled";
  test::LoopMount disk_{test::FsKind::ext4, uint64_t{256} << 20};
  std::string dst = disk_ / "dst";
  bool pulled_mounted_ = false;
};

// The calls of a supervised run after it read its confirmation: the
// apply's; none when it never read one.
std::vector<SeenCall> calls_after_confirmation(const Supervised& run) {
  auto confirm = std::find_if(run.calls.begin(), run.calls.end(),
                              [](const SeenCall& c) { return c.nr == SYS_read && c.arg0 == 0; });
  if (confirm == run.calls.end()) return {};
  return std::vector<SeenCall>(confirm + 1, run.calls.end());
}

size_t records_in(const std::string& idx) {
  size_t n = 0;
  for (const Entry& entry : walk(idx)) n += S_ISREG(entry.st.st_mode) ? 1 : 0;
  return n;
}

TEST_F(PulledDisk, RightAfterARunThatExitedZeroLosesNothing) {
  test::RunResult run = backup(src, idx, dst);
  ASSERT_EQ(run.status, 0) << run.err;
  std::string copy = pull();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> problems = mirror_differences(src, idx, copy);
  EXPECT_TRUE(problems.empty()) << "the pulled disk lacks what the index records:\n"
                                << describe(problems);
}

TEST_F(PulledDisk, KilledAnywhereTheIndexVouchesOnlyForCopiesOnTheDisk) {
  // Small batches, so kills fall between commit points.
  const std::vector<std::string> argv = {DORVEX_SMALL_BATCHES_BIN, src, idx, dst};
  fresh_trees();
  Supervised reference = supervise(argv, {});
  if (reference.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
  ASSERT_EQ(reference.status, 0);
  std::vector<SeenCall> apply = calls_after_confirmation(reference);
  ASSERT_FALSE(apply.empty()) << "the run never read its confirmation";
  Rng rng(7);
  int points = long_tests() ? 20 : 6;
  size_t least = SIZE_MAX, most = 0;
  for (int i = 0; i < points; ++i) {
    const SeenCall& point = apply[rng.below(apply.size())];
    SCOPED_TRACE("killed on entry to " + call_name(point.nr) + " #" +
                 std::to_string(point.ordinal));
    fresh_trees();
    Supervised killed = supervise(argv, {point.nr, point.ordinal, {}, {}});
    ASSERT_TRUE(killed.killed);
    std::string copy = pull();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> problems = invariant_violations(src, idx, copy);
    EXPECT_TRUE(problems.empty()) << "the index vouches for copies the pulled disk lacks:\n"
                                  << describe(problems);
    least = std::min(least, records_in(idx));
    most = std::max(most, records_in(idx));
  }
  std::cout << "[ figures  ] pulled after " << points << " kill points: the index held " << least
            << " to " << most << " records\n";
}

// --- a power cut while paths change kind ------------------------------------------

// Files that become directories and directories that become files, cut at
// every call of the apply (12 spread over it in CI): the target pulled at once,
// and the index either on the machine's disk, which keeps what it was told
// (the worst case: an index removal kept where the target's was lost), or
// on a disk of its own pulled with it. The next run on what the disks hold
// ends with status 0 and without a warning, and the one after it finds no
// changes.
class KindChangeCut : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int kPaths = 6;

  void SetUp() override {
    if (!target_disk_.mounted()) GTEST_SKIP() << target_disk_.skip_reason();
    if (!index_disk_.mounted()) GTEST_SKIP() << index_disk_.skip_reason();
    for (const char* tool : {"/usr/sbin/e2fsck", "/usr/sbin/fsck.ext4", "/usr/bin/mount"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    for (int i = 0; i < kPaths; ++i) {
      std::string n = std::to_string(i);
      test::write_file(src + "/file" + n, "a file, to become a directory " + n);
      test::write_file(src + "/dir" + n + "/inner/x", "in a directory, to become a file " + n);
      test::write_file(src + "/keep" + n, "stays " + n);
    }
    test::RunResult first = backup(src, base_idx, base_dst);
    ASSERT_EQ(first.status, 0) << first.err;
    for (int i = 0; i < kPaths; ++i) {
      std::string n = std::to_string(i);
      test::remove_tree(src + "/file" + n);
      test::write_file(src + "/file" + n + "/now/y", "now a directory " + n);
      test::remove_tree(src + "/dir" + n);
      test::write_file(src + "/dir" + n, "now a file " + n);
    }
  }

  void TearDown() override {
    for (const std::string& at : mounted_) unmount(at);
  }

  // The trees of the first generation, on their disks and made durable.
  void reset_trees() {
    copy_tree(base_idx, idx);
    copy_tree(base_dst, dst);
    sync();
  }

  std::string pulled(test::LoopMount& disk, const std::string& name) {
    std::string at = work / name;
    if (std::find(mounted_.begin(), mounted_.end(), at) != mounted_.end()) {
      unmount(at);
      mounted_.erase(std::find(mounted_.begin(), mounted_.end(), at));
    }
    test::remove_tree(at + ".img");
    mount_pulled_copy(disk, at + ".img", at, "loop");
    if (!::testing::Test::HasFatalFailure()) mounted_.push_back(at);
    return at;
  }

  bool index_pulled() const { return GetParam(); }

  test::TempDir work;
  std::string src = work / "src";
  std::string base_idx = work / "base-idx";
  std::string base_dst = work / "base-dst";
  test::LoopMount target_disk_{test::FsKind::ext4, uint64_t{64} << 20};
  test::LoopMount index_disk_{test::FsKind::ext4, uint64_t{64} << 20};
  std::string dst = target_disk_ / "dst";
  std::string idx = index_pulled() ? index_disk_ / "idx" : work / "idx";
  std::vector<std::string> mounted_;
};

TEST_P(KindChangeCut, AtAnyPointHealsOnTheNextRun) {
  const std::vector<std::string> argv = {DORVEX_BIN, src, idx, dst};
  reset_trees();
  Supervised reference = supervise(argv, {});
  if (reference.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
  ASSERT_EQ(reference.status, 0);
  std::vector<SeenCall> apply = calls_after_confirmation(reference);
  ASSERT_FALSE(apply.empty()) << "the run never read its confirmation";
  size_t points = long_tests() ? apply.size() : std::min<size_t>(12, apply.size());
  int trials = 0, healed = 0;
  for (size_t k = 0; k < points; ++k) {
    const SeenCall& point = apply[k * apply.size() / points];
    SCOPED_TRACE("cut on entry to " + call_name(point.nr) + " #" + std::to_string(point.ordinal));
    reset_trees();
    Supervised killed = supervise(argv, {point.nr, point.ordinal, {}, {}});
    // The index writes made on workers may differ in number from run to run.
    if (!killed.killed) continue;
    std::string next_dst = pulled(target_disk_, "pulled-target") + "/dst";
    std::string next_idx = index_pulled() ? pulled(index_disk_, "pulled-index") + "/idx" : idx;
    ASSERT_FALSE(HasFatalFailure());
    int parts =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    test::RunResult next = backup(src, next_idx, next_dst);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err.find("[warn]"), std::string::npos) << next.err;
    EXPECT_EQ(backup(src, next_idx, next_dst).err, kNoChanges);
    std::vector<std::string> problems = mirror_differences(src, next_idx, next_dst);
    EXPECT_TRUE(problems.empty()) << describe(problems);
    ++trials;
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
        parts)
      ++healed;
  }
  EXPECT_GT(trials, 0) << "no cut landed";
  std::cout << "[ figures  ] kind changes cut at " << trials << " of " << apply.size()
            << " calls of the apply, healed by the next run: " << healed << "\n";
}

INSTANTIATE_TEST_SUITE_P(IndexDisk, KindChangeCut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "PulledToo" : "Stays");
                         });

// --- the order of syncs and index writes -------------------------------------

bool is_any_of(const std::string& name, std::initializer_list<const char*> names_list) {
  return std::any_of(names_list.begin(), names_list.end(),
                     [&](const char* n) { return name == n; });
}

// A call that changes a tree: a directory made, a file written or put in
// place, a name removed.
bool changes_tree(const Call& call) {
  if (call.name == "openat") {
    return call.line.find("O_CREAT") != std::string::npos ||
           call.line.find("O_TMPFILE") != std::string::npos;
  }
  return is_any_of(call.name,
                   {"mkdirat", "mkdir", "linkat", "renameat", "renameat2", "write", "pwrite64",
                    "copy_file_range", "sendfile", "fchmod", "unlinkat", "unlink", "rmdir"});
}

// The entry a changing call puts in place or alters, as an absolute path;
// empty where it names none (an unnamed file's bytes, a removal).
std::string entry_changed(const Call& call) {
  std::vector<std::string> args = arguments_of(call);
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (call.name == "openat" && call.line.find("O_TMPFILE") != std::string::npos) return {};
  if (call.name == "mkdirat" || call.name == "openat") return entry_at(arg(0), arg(1));
  if (call.name == "mkdir") return entry_at({}, arg(0));
  if (is_any_of(call.name, {"linkat", "renameat", "renameat2"})) return entry_at(arg(2), arg(3));
  if (call.name == "copy_file_range") return descriptor_path(arg(2));
  if (is_any_of(call.name, {"write", "pwrite64", "sendfile", "fchmod"}))
    return descriptor_path(arg(0));
  return {};
}

// `path` below `root` ("" for the root itself); nullopt outside it.
std::optional<std::string> below(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  if (path.rfind(root + "/", 0) == 0) return path.substr(root.size() + 1);
  return std::nullopt;
}

// Target entries put in place and not synced since, by their path below the
// target. A sync makes durable what had returned before it began, once it
// has returned itself: with threads, calls of others are logged between.
class UnsyncedEntries {
 public:
  void placed(const std::string& rel, const Call& call) {
    entries_[rel] = {call.finished_at, call.line};
    ever_.insert(rel);
  }
  void sync_began(size_t at, const Call& sync) { syncs_.push_back({at, sync.finished_at}); }

  // What syncs that returned before call `at` was logged have made durable.
  void advance_to(size_t at) {
    for (auto sync = syncs_.begin(); sync != syncs_.end();) {
      if (sync->returned_at > at) {
        ++sync;
        continue;
      }
      std::erase_if(entries_,
                    [&](const auto& e) { return e.second.finished_at <= sync->began_at; });
      sync = syncs_.erase(sync);
    }
  }

  // The call that put `rel` in place unsynced; null when it is durable or was never made.
  const std::string* unsynced(const std::string& rel) const {
    auto entry = entries_.find(rel);
    return entry == entries_.end() ? nullptr : &entry->second.line;
  }
  bool ever_placed(const std::string& rel) const { return ever_.count(rel) != 0; }

 private:
  struct Entry {
    size_t finished_at;
    std::string line;
  };
  struct Sync {
    size_t began_at, returned_at;
  };
  std::map<std::string, Entry> entries_;
  std::set<std::string> ever_;
  std::vector<Sync> syncs_;
};

// What a trace shows about one tree against the syncs.
struct Order {
  size_t index_writes = 0;
  size_t target_syncs = 0;
  // Index writes of an entry whose target entry was not synced since it was put in place.
  std::vector<std::string> early;
  // Index writes of an entry this run put in place in the target: the ones
  // the check above could catch.
  size_t of_placed_entries = 0;
  bool index_synced_last = false;
};

void check_index_write(const Call& call, const std::string& idx, const UnsyncedEntries& target,
                       Order& order) {
  ++order.index_writes;
  order.index_synced_last = false;
  std::optional<std::string> rel = below(idx, entry_changed(call));
  if (rel && target.ever_placed(*rel)) ++order.of_placed_entries;
  const std::string* placing = rel ? target.unsynced(*rel) : nullptr;
  if (placing && order.early.size() < 5) {
    order.early.push_back(call.line + "\n  records what this left unsynced in the target:\n  " +
                          *placing);
  }
}

Order order_in(const SyscallLog& log, const std::string& idx, const std::string& dst,
               const char* sync_call) {
  Order order;
  UnsyncedEntries target;
  for (size_t i = log.confirm; i < log.calls.size(); ++i) {
    target.advance_to(i);
    const Call& call = log.calls[i];
    bool in_target = names(call, dst), in_index = names(call, idx);
    if (call.name == sync_call && in_target) {
      ++order.target_syncs;
      // One that failed made nothing durable.
      if (call.line.find(" = -1 ") == std::string::npos) target.sync_began(i, call);
    } else if (call.name == "syncfs" && in_index) {
      order.index_synced_last = true;
    } else if (changes_tree(call) && in_target) {
      std::optional<std::string> rel = below(dst, entry_changed(call));
      if (rel) target.placed(*rel, call);
    } else if (changes_tree(call) && in_index) {
      check_index_write(call, idx, target, order);
    }
  }
  return order;
}

// Small traces of a batch whose index steps overlap the next batch's target
// steps, as the lines strace -f -y logs them.
TEST(OrderCheck, FlagsAnIndexWriteOnlyWhereTheEntryItRecordsIsUnsynced) {
  const std::string placed =
      "1  mkdirat(AT_FDCWD</w>, \"/w/dst/\", 0700) = 0\n"
      "1  mkdirat(3</w/dst>, \"d\", 0700) = 0\n"
      "1  linkat(AT_FDCWD</w>, \"/proc/self/fd/9</w/dst/d/#12 (deleted)>\", 4</w/dst/d>, \"f1\", "
      "AT_SYMLINK_FOLLOW) = 0\n";
  const std::string synced = "1  syncfs(5</w/dst>) = 0\n";
  const std::string next_copy =
      "2  write(10</w/dst/d/#13>(deleted), \"\"..., 3) = 3\n"
      "2  renameat(4</w/dst/d>, \".dorvex-f2.tmp\", 4</w/dst/d>, \"f2\") = 0\n";
  const std::string recorded =
      "1  mkdirat(AT_FDCWD</w>, \"/w/idx/\", 0777) = 0\n"
      "1  mkdirat(6</w/idx>, \"d\", 0777) = 0\n"
      "1  openat(7</w/idx/d>, \"f1\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 8</w/idx/d/f1>\n"
      "1  write(8</w/idx/d/f1>, \"\"..., 40) = 40\n";
  const std::string f2_recorded =
      "1  openat(7</w/idx/d>, \"f2\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 8</w/idx/d/f2>\n";
  struct Case {
    const char* what;
    std::string trace;
    std::string first_early;  // the start of the first early index write; empty for none
  } cases[] = {
      {"the next batch's copy unsynced", placed + synced + next_copy + recorded, ""},
      {"a record of that copy", placed + synced + next_copy + recorded + f2_recorded,
       "openat(7</w/idx/d>, \"f2\""},
      {"no sync", placed + recorded, "mkdirat(AT_FDCWD</w>, \"/w/idx/\""},
      {"a failed sync", placed + "1  syncfs(5</w/dst>) = -1 EIO (Input/output error)\n" + recorded,
       "mkdirat(AT_FDCWD</w>, \"/w/idx/\""},
      {"records written while the sync runs on another thread",
       placed + "3  syncfs(5</w/dst> <unfinished ...>\n" + recorded +
           "3  <... syncfs resumed>) = 0\n",
       "mkdirat(AT_FDCWD</w>, \"/w/idx/\""},
      {"records written once that sync returned",
       placed + "3  syncfs(5</w/dst> <unfinished ...>\n" + next_copy +
           "3  <... syncfs resumed>) = 0\n" + recorded,
       ""},
      {"a copy returning only after the sync began",
       "1  mkdirat(AT_FDCWD</w>, \"/w/dst/\", 0700) = 0\n" + synced +
           "2  renameat(4</w/dst>, \".dorvex-f1.tmp\", 4</w/dst>, \"f1\" <unfinished ...>\n" +
           synced + "2  <... renameat resumed>) = 0\n" +
           "1  mkdirat(AT_FDCWD</w>, \"/w/idx/\", 0777) = 0\n" +
           "1  openat(6</w/idx>, \"f1\", O_WRONLY|O_CREAT, 0666) = 8</w/idx/f1>\n",
       "openat(6</w/idx>, \"f1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyscallLog log;
    log.calls = parse_strace_log(c.trace);
    Order order = order_in(log, "/w/idx", "/w/dst", "syncfs");
    EXPECT_GT(order.of_placed_entries, 0u);
    if (c.first_early.empty()) {
      EXPECT_TRUE(order.early.empty()) << order.early.front();
    } else {
      ASSERT_FALSE(order.early.empty());
      EXPECT_EQ(order.early.front().rfind(c.first_early, 0), 0u) << order.early.front();
    }
  }
}

TEST_F(PulledDisk, SyncOfTheTargetPrecedesEachBatchOfIndexWrites) {
  if (!test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  fresh_trees();
  std::vector<std::string> prefix = kStraceBase;
  prefix.insert(prefix.end(), {"-y", "-s", "0", "-o", work / "trace"});
  SyscallLog log;
  log.result = backup(src, idx, dst, prefix, DORVEX_SMALL_BATCHES_BIN);
  log.calls = parse_strace_log(slurp(work / "trace"));
  for (size_t i = 0; i < log.calls.size() && log.confirm == 0; ++i) {
    if (log.calls[i].line.rfind("read(0<", 0) == 0) log.confirm = i + 1;
  }
  ASSERT_EQ(log.result.status, 0) << log.result.err;
  ASSERT_GT(log.confirm, 0u);
  Order order = order_in(log, idx, dst, "syncfs");
  EXPECT_GT(order.index_writes, 1500u);
  EXPECT_GT(order.of_placed_entries, 1500u);
  // About one batch per 16 changes of the first backup's 1,500 files.
  EXPECT_GE(order.target_syncs, 1500u / 16);
  EXPECT_TRUE(order.early.empty()) << "index written before the target was synced:\n"
                                   << order.early.front();
  EXPECT_TRUE(order.index_synced_last) << "the index was not synced before the program ended";
}

// --- a sync that fails -------------------------------------------------------------

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The second sync fails once; the third would succeed, as a later syncfs
// does on btrfs after a lost write. The first batch is recorded, the
// second warns, and the run stops there: nothing of the later batches is
// recorded or left in the target, and the next run does the rest.
TEST(FailedSync, StopsTheRunAfterItsBatchWarnsAndTheNextRunCompletes) {
  if (!test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  test::TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = work / "dst";
  for (int i = 0; i < 40; ++i) test::write_file(src + "/d/f" + std::to_string(i), "x");
  test::RunResult failed =
      backup(src, idx, dst, fail_calls("syncfs", "EIO", "2"), DORVEX_SMALL_BATCHES_BIN);
  EXPECT_EQ(failed.status, 30) << failed.err;
  const std::string eio = "Input/output error (os error 5)";
  EXPECT_EQ(occurrences(failed.err, "\n[warn] couldn't copy file from "), 16u) << failed.err;
  EXPECT_EQ(occurrences(failed.err, ": " + eio + "\n"), 16u + 1) << failed.err;  // and the stop
  EXPECT_TRUE(failed.err.ends_with("]\nFailed to apply: " + eio + "\n")) << failed.err;
  // The root, d and 14 files in the first batch; 16 more copied, unrecorded.
  EXPECT_EQ(walk(idx).size(), 15u);
  EXPECT_EQ(walk(dst).size(), 31u);
  EXPECT_TRUE(invariant_violations(src, idx, dst).empty());
  test::RunResult again = backup(src, idx, dst, {}, DORVEX_SMALL_BATCHES_BIN);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err.find("[warn]"), std::string::npos) << again.err;
  EXPECT_TRUE(mirror_differences(src, idx, dst).empty());
}

// --- a FUSE target: each file and each changed directory synced -------------------

bool is_temporary_file(const Call& call) {
  return call.line.find("/.dorvex-") != std::string::npos ||
         call.line.find("(deleted)") != std::string::npos;
}

TEST(FuseTarget, EachCopyAndEachChangedDirectoryIsSyncedBeforeTheIndexRecordsIt) {
  test::LoopMount disk(test::FsKind::exfat);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  test::TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = disk / "dst";
  // exFAT keeps no permission bits; plain 0644 files copy without a warning.
  for (int i = 0; i < 200; ++i) {
    test::write_file(src + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i),
                     std::string(static_cast<size_t>(i) * 97, 'x'));
  }
  std::vector<std::string> prefix = kStraceBase;
  prefix.insert(prefix.end(), {"-y", "-s", "0", "-o", work / "trace"});
  SyscallLog log;
  log.result = backup(src, idx, dst, prefix, DORVEX_SMALL_BATCHES_BIN);
  ASSERT_EQ(log.result.status, 0) << log.result.err;
  EXPECT_EQ(log.result.err.find("[warn]"), std::string::npos) << log.result.err;
  log.calls = parse_strace_log(slurp(work / "trace"));
  for (size_t i = 0; i < log.calls.size() && log.confirm == 0; ++i) {
    if (log.calls[i].line.rfind("read(0<", 0) == 0) log.confirm = i + 1;
  }
  // A copy's bytes are synced before its name shows them.
  size_t copies = 0;
  bool temporary_synced = false;
  for (size_t i = log.confirm; i < log.calls.size(); ++i) {
    const Call& call = log.calls[i];
    if (call.name == "fsync" && is_temporary_file(call)) temporary_synced = true;
    if (is_any_of(call.name, {"linkat", "renameat", "renameat2"}) && names(call, dst)) {
      ++copies;
      EXPECT_TRUE(temporary_synced) << "put in place unsynced: " << call.line;
      temporary_synced = false;
    }
  }
  EXPECT_GE(copies, 200u);
  // Then the directories, before the index steps of their batch.
  Order order = order_in(log, idx, dst, "fsync");
  EXPECT_GE(order.index_writes, 200u);
  EXPECT_GE(order.of_placed_entries, 200u);
  EXPECT_TRUE(order.early.empty()) << "index written before the target was synced:\n"
                                   << order.early.front();
  EXPECT_TRUE(order.index_synced_last);
}

}  // namespace
}  // namespace dorvex::reliability
