// Injected faults, each made by a real mechanism: strace failing one exact
// system call, a small tmpfs that fills up, an unprivileged user, a
// read-only bind mount. A fault on the target side is a warning and leaves
// the index entry as it was; on the index side it stops the apply (30); in
// the source listing or status it stops the diff (20); in the index's own
// listing or records during the diff it only adds changes. EINTR never
// surfaces. After each fault is cleared, the next run brings the trees in
// line.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "reliability/syscalls.h"
#include "reliability/trees.h"
#include "support/apply_texts.h"
#include "support/harness.h"
#include "support/mount.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::reliability {
namespace {

constexpr int64_t kOld = 1'600'000'000;
constexpr int64_t kNew = 1'700'000'000;

void file_at(const std::string& path, const std::string& content, int64_t age, mode_t mode = 0644) {
  test::write_file(path, content, mode);
  test::set_mtime(path, age);
}

// A scene is a first generation, backed up in full, and a second one whose
// changes the faulted run applies. Each scene holds one kind of change, so
// the first call of a name on a side belongs to that change.
struct Scene {
  const char* name;
  std::function<void(const std::string&)> first;
  std::function<void(const std::string&)> second;
};

void base_tree(const std::string& src) {
  file_at(src + "/keep.txt", "kept as it is\n", kOld);
  file_at(src + "/changed.txt", "old contents\n", kOld, 0640);
  file_at(src + "/gone.txt", "soon gone\n", kOld);
  file_at(src + "/old/x.txt", "x\n", kOld);
  file_at(src + "/old/deeper/y.txt", "y\n", kOld, 0600);
}

const Scene kAddFile{"add", base_tree, [](const std::string& src) {
                       file_at(src + "/new.txt", "brand new\n", kNew, 0750);
                     }};
const Scene kUpdate{"update", base_tree, [](const std::string& src) {
                      file_at(src + "/changed.txt", "new and longer contents\n", kNew, 0600);
                    }};
const Scene kAddDir{"adddir", base_tree, [](const std::string& src) {
                      file_at(src + "/sub/a.txt", "in a new directory\n", kNew);
                    }};
const Scene kRemoveFile{"rmfile", base_tree,
                        [](const std::string& src) { unlink((src + "/gone.txt").c_str()); }};
const Scene kRemoveDir{"rmdir", base_tree,
                       [](const std::string& src) { test::remove_tree(src + "/old"); }};
// Every kind of change, at most one vanished entry per directory so the
// order of the listing is fixed.
const Scene kMixed{"mixed", base_tree, [](const std::string& src) {
                     file_at(src + "/changed.txt", "new and longer contents\n", kNew, 0600);
                     file_at(src + "/new.txt", "brand new\n", kNew, 0750);
                     file_at(src + "/sub/a.txt", "in a new directory\n", kNew);
                     file_at(src + "/sub/deep/b.txt", std::string(300000, 'b'), kNew);
                     unlink((src + "/gone.txt").c_str());
                     test::remove_tree(src + "/old/deeper");
                   }};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// What a faulted run must show. Texts use {S}, {I} and {T} for the roots.
struct Expect {
  int status = 0;
  std::vector<std::string> warnings;  // each exactly, in this order
  std::string fatal;                  // the error of a run that stops
  bool index_untouched = true;        // the index is as the backup left it
};

Expect warn(std::vector<std::string> warnings) {
  return {0, std::move(warnings), {}, true};
}
Expect diff_fails(std::string error) {
  return {20, {}, std::move(error), true};
}
Expect apply_fails(std::string error, bool untouched = true) {
  return {30, {}, std::move(error), untouched};
}
Expect stops_after(std::vector<std::string> warnings, std::string error) {
  return {30, std::move(warnings), std::move(error), true};
}
// The target entry went before the index removal failed: the next run's
// removal finds nothing there, which is done, and its index step follows.
Expect removal_stops(std::string error) {
  return {30, {}, std::move(error), false};
}
Expect clean(bool index_untouched = false) {
  return {0, {}, {}, index_untouched};
}

class FaultBench {
 public:
  test::TempDir work;
  std::string src = work / "src";
  std::string idx = work / "idx";
  std::string dst = work / "dst";

  void build(const Scene& scene) {
    scene.first(src);
    test::RunResult first = backup(src, base_idx_, base_dst_);
    ASSERT_EQ(first.status, 0) << first.err;
    scene.second(src);
    source_before_ = test::snapshot(src);
    reset();
  }

  ~FaultBench() {
    if (!source_before_.empty()) {
      EXPECT_EQ(test::snapshot(src), source_before_) << "source changed";
    }
  }

  void reset() {
    copy_tree(base_idx_, idx);
    copy_tree(base_dst_, dst);
  }

  std::string expand(std::string text) const {
    for (auto [key, value] : {std::pair{"{S}", src}, {"{I}", idx}, {"{T}", dst}}) {
      for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
        text.replace(pos, 3, value);
        pos += value.size();
      }
    }
    return text;
  }

  SyscallLog reference() {
    reset();
    SyscallLog log = trace_backup(src, idx, dst, work / "reference.log");
    reset();
    return log;
  }

  // strace needs ptrace, which some containers refuse.
  void check(const test::RunResult& run, const Expect& expect) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, expect.status) << run.err;
    EXPECT_EQ(count_of(run.err, "[warn]"), expect.warnings.size()) << run.err;
    size_t at = 0;
    for (const std::string& warning : expect.warnings) {
      size_t found = run.err.find(expand(warning), at);
      EXPECT_NE(found, std::string::npos) << "missing: " << expand(warning) << "\nin:\n" << run.err;
      if (found != std::string::npos) at = found + 1;
    }
    if (expect.status == 20) {
      EXPECT_EQ(run.err, "performing index diff...\nFailed to generate index diff:\n    " +
                             expect.fatal + "\n");
    }
    if (expect.status == 30) {
      EXPECT_TRUE(run.err.ends_with("\nFailed to apply: " + expect.fatal + "\n")) << run.err;
    }
    if (expect.index_untouched) {
      EXPECT_EQ(test::snapshot(idx), test::snapshot(base_idx_)) << "the index was changed";
    }
    if (expect.status == 20) {
      EXPECT_EQ(test::snapshot(dst), test::snapshot(base_dst_)) << "the target was changed";
    }
    std::vector<std::string> problems = invariant_violations(src, idx, dst);
    EXPECT_TRUE(problems.empty()) << describe(problems);
  }

  // With the fault gone, one run finishes the work and the next finds
  // nothing to do.
  void expect_recovery(const std::vector<std::string>& prefix = {},
                       const std::string& program = DORVEX_BIN) {
    auto backup = [&](const std::string& s, const std::string& i, const std::string& d) {
      return reliability::backup(s, i, d, prefix, program);
    };
    test::RunResult again = backup(src, idx, dst);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(count_of(again.err, "[warn]"), 0u) << again.err;
    if (again.err != kNoChanges) {
      test::RunResult last = backup(src, idx, dst);
      EXPECT_EQ(last.err, kNoChanges);
    }
    std::vector<std::string> problems = mirror_differences(src, idx, dst);
    EXPECT_TRUE(problems.empty()) << describe(problems);
  }

 private:
  test::Snapshot source_before_;
  std::string base_idx_ = work / "base-idx";
  std::string base_dst_ = work / "base-dst";
};

int& injected() {
  static int count = 0;
  return count;
}

// ---------------------------------------------------------------------------
// strace: one exact call fails

// Lock: taking the run's lock on the index; Diff: the walk after it.
enum class Phase { Lock, Diff, Apply };

struct Injection {
  const Scene* scene;
  const char* call;
  const char* error;
  const char* place;  // the side, or an entry on it: {S}, {I}/keep.txt, ...
  Phase phase;
  Expect expect;
  const char* marker = "";  // in the faulted call's line, where the place is not enough
};

std::string copy_warning(const std::string& rel, const std::string& error) {
  return test::copy_warning(test::in_quotes("{S}/" + rel), test::in_quotes("{T}/" + rel), error);
}
std::string create_warning(const std::string& rel, const std::string& error) {
  return test::create_warning(test::in_quotes("{T}/" + rel), error);
}
std::string remove_file_warning(const std::string& rel, const std::string& detail) {
  return test::remove_file_warning(test::in_quotes("{T}/" + rel), test::in_quotes("{I}/" + rel),
                                   detail);
}
std::string remove_dir_warning(const std::string& rel, const std::string& detail) {
  return test::remove_dir_warning(test::in_quotes("{T}/" + rel), test::in_quotes("{I}/" + rel),
                                  detail);
}

const std::string kEio = "Input/output error (os error 5)";
const std::string kEnospc = "No space left on device (os error 28)";
const std::string kEacces = "Permission denied (os error 13)";
const std::string kEioDetail = "EIO (os error 5): Input/output error";
const std::string kEaccesDetail = "EACCES (os error 13): Permission denied";
const std::string kEnoentDetail = "ENOENT (os error 2): No such file or directory";

const Injection kInjections[] = {
    // The copy: the source, the unnamed file, the bytes, the bits, the link.
    {&kAddFile, "openat", "EACCES", "{S}/new.txt", Phase::Apply,
     warn({copy_warning("new.txt", kEacces)})},
    {&kAddFile, "openat", "EIO", "{T}", Phase::Apply, warn({copy_warning("new.txt", kEio)}),
     "O_TMPFILE"},
    // The root's descriptor for the sync, opened before the first copy: the
    // sync opens it again.
    {&kAddFile, "openat", "EIO", "{T}", Phase::Apply, clean(), "O_DIRECTORY"},
    {&kAddFile, "copy_file_range", "EIO", "{T}", Phase::Apply,
     warn({copy_warning("new.txt", kEio)})},
    {&kAddFile, "copy_file_range", "ENOSPC", "{T}", Phase::Apply,
     warn({copy_warning("new.txt", kEnospc)})},
    {&kAddFile, "copy_file_range", "EXDEV", "{T}", Phase::Apply, clean()},  // falls back
    {&kAddFile, "fchmod", "EPERM", "{T}", Phase::Apply,
     warn({copy_warning("new.txt", "Operation not permitted (os error 1)")})},
    {&kAddFile, "linkat", "ENOSPC", "{T}", Phase::Apply, warn({copy_warning("new.txt", kEnospc)})},
    // Replacing an older copy: it must survive every failure.
    {&kUpdate, "copy_file_range", "EIO", "{T}", Phase::Apply,
     warn({copy_warning("changed.txt", kEio)})},
    {&kUpdate, "linkat", "EIO", "{T}", Phase::Apply, warn({copy_warning("changed.txt", kEio)})},
    {&kUpdate, "rename|renameat", "EACCES", "{T}", Phase::Apply,
     warn({copy_warning("changed.txt", kEacces)})},
    // The sync that makes a batch of target steps durable: each step of the
    // batch counts as failed, so nothing is recorded that the disk may not
    // hold, and the run stops, trusting no later sync. The sync of the index
    // before the program ends.
    {&kAddFile, "syncfs", "EIO", "{T}", Phase::Apply,
     stops_after({copy_warning("new.txt", kEio)}, kEio)},
    {&kAddDir, "syncfs", "EIO", "{T}", Phase::Apply,
     stops_after({create_warning("sub", kEio), copy_warning("sub/a.txt", kEio)}, kEio)},
    {&kAddFile, "syncfs", "EIO", "{I}", Phase::Apply, apply_fails(kEio, false)},
    // The index file of a copy.
    {&kAddFile, "openat", "EIO", "{I}/new.txt", Phase::Apply, apply_fails(kEio)},
    {&kAddFile, "write", "ENOSPC", "{I}/new.txt", Phase::Apply, apply_fails(kEnospc, false)},
    // Directories.
    {&kAddDir, "mkdir|mkdirat", "EACCES", "{T}/sub", Phase::Apply,
     warn({create_warning("sub", kEacces),
           copy_warning("sub/a.txt", "No such file or directory (os error 2)")})},
    {&kAddDir, "mkdir|mkdirat", "EIO", "{I}/sub", Phase::Apply, apply_fails(kEio)},
    // Removals.
    {&kRemoveFile, "unlink|unlinkat", "EACCES", "{T}/gone.txt", Phase::Apply,
     warn({remove_file_warning("gone.txt", kEaccesDetail)})},
    {&kRemoveFile, "unlink|unlinkat", "ENOENT", "{T}/gone.txt", Phase::Apply,
     warn({remove_file_warning("gone.txt", kEnoentDetail)})},
    {&kRemoveFile, "unlink|unlinkat", "EIO", "{I}/gone.txt", Phase::Apply, removal_stops(kEio)},
    {&kRemoveDir, "newfstatat", "EIO", "{T}/old", Phase::Apply,
     warn({remove_dir_warning("old", kEioDetail)})},
    {&kRemoveDir, "getdents64", "EIO", "{T}/old", Phase::Apply,
     warn({remove_dir_warning("old", kEioDetail)})},
    {&kRemoveDir, "unlinkat", "EACCES", "{T}/old/x.txt", Phase::Apply,
     warn({remove_dir_warning("old", kEaccesDetail)})},
    {&kRemoveDir, "rmdir|unlinkat", "EBUSY", "{T}/old", Phase::Apply,
     warn({remove_dir_warning("old", "EBUSY (os error 16): Device or resource busy")})},
    {&kRemoveDir, "unlinkat", "EIO", "{I}/old/x.txt", Phase::Apply, removal_stops(kEio)},
    // The lock: another run holding it refuses this one before anything is
    // read; a file system that cannot lock leaves the run to go on unlocked.
    {&kRemoveFile, "flock", "EAGAIN", "{I}", Phase::Lock,
     diff_fails("the index is in use by another run")},
    {&kRemoveFile, "flock", "ENOLCK", "{I}", Phase::Lock, clean()},
    // The diff: the source stops it, the index only adds changes.
    {&kRemoveFile, "openat", "EACCES", "{S}", Phase::Diff, diff_fails(kEacces)},
    {&kRemoveFile, "getdents64", "EIO", "{S}", Phase::Diff, diff_fails(kEio)},
    {&kRemoveFile, "newfstatat", "EIO", "{S}", Phase::Diff, diff_fails(kEio)},
    // The root's listing ends before gone.txt: nothing is removed this run.
    {&kRemoveFile, "getdents64", "EIO", "{I}", Phase::Diff, clean(true)},
    // An index root that cannot be listed is added, and already exists.
    {&kRemoveFile, "openat", "EIO", "{I}", Phase::Diff, apply_fails("File exists (os error 17)")},
    // An unreadable record is a change: the file is copied again.
    {&kRemoveFile, "openat", "EIO", "{I}/keep.txt", Phase::Diff, clean()},
    {&kRemoveFile, "read", "EIO", "{I}/keep.txt", Phase::Diff, clean()},
};

void PrintTo(const Injection& row, std::ostream* out) {
  *out << row.scene->name << ": " << row.call << " " << row.error << " on " << row.place;
}

class InjectedFault : public ::testing::TestWithParam<Injection> {};

TEST_P(InjectedFault, GivesTheDocumentedOutcomeAndRecovers) {
  const Injection& row = GetParam();
  if (!test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  FaultBench bench;
  ASSERT_NO_FATAL_FAILURE(bench.build(*row.scene));
  SyscallLog log = bench.reference();
  ASSERT_EQ(log.result.status, 0) << log.result.err;
  size_t from = row.phase == Phase::Apply ? log.confirm : row.phase == Phase::Diff ? log.locked : 0;
  size_t to = row.phase == Phase::Apply  ? log.calls.size()
              : row.phase == Phase::Diff ? log.confirm
                                         : log.locked;
  auto [call, ordinal] = first_call(log, row.call, bench.expand(row.place), from, to, row.marker);
  ASSERT_GT(ordinal, 0u) << "no " << row.call << " on " << row.place << " in the reference run";
  test::RunResult run =
      backup(bench.src, bench.idx, bench.dst, fail_calls(call, row.error, std::to_string(ordinal)));
  ++injected();
  bench.check(run, row.expect);
  // A failed copy leaves no temporary file behind, and an older copy intact.
  for (const Entry& entry : walk(bench.dst)) {
    EXPECT_EQ(entry.rel.find(".dorvex-"), std::string::npos) << entry.rel;
  }
  bench.expect_recovery();
}

std::string row_name(const ::testing::TestParamInfo<Injection>& info) {
  std::string name = std::string(info.param.scene->name) + "_" + info.param.call + "_" +
                     info.param.error + "_" + std::to_string(info.index);
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, InjectedFault, ::testing::ValuesIn(kInjections), row_name);

// ---------------------------------------------------------------------------
// EINTR on every call of a name: each call is interrupted once, retried, and
// the run is byte for byte the run without the fault.

class InterruptedCalls : public ::testing::TestWithParam<const char*> {};

TEST_P(InterruptedCalls, AreRetriedAndNeverSurface) {
  if (!test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  FaultBench bench;
  ASSERT_NO_FATAL_FAILURE(bench.build(kMixed));
  SyscallLog log = bench.reference();
  ASSERT_EQ(log.result.status, 0) << log.result.err;
  // From the program's first such call on the trees or the standard streams;
  // the loader's own calls before main are not ours to retry.
  std::string name;
  size_t first = 0;
  std::string wanted = "|" + std::string(GetParam()) + "|";
  for (const Call& c : log.calls) {
    bool ours = names(c, bench.src) || names(c, bench.idx) || names(c, bench.dst) ||
                c.line.rfind(c.name + "(0<", 0) == 0 || c.line.rfind(c.name + "(2<", 0) == 0;
    if (ours && wanted.find("|" + c.name + "|") != std::string::npos) {
      name = c.name;
      first = c.ordinal;
      break;
    }
  }
  ASSERT_GT(first, 0u) << "the run makes no " << GetParam() << " call";
  // Every other invocation from there: each call fails once, its retry runs.
  test::RunResult run = backup(bench.src, bench.idx, bench.dst,
                               fail_calls(name, "EINTR", std::to_string(first) + "+2"));
  ++injected();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, log.result.err);
  std::vector<std::string> problems = mirror_differences(bench.src, bench.idx, bench.dst);
  EXPECT_TRUE(problems.empty()) << describe(problems);
  EXPECT_EQ(backup(bench.src, bench.idx, bench.dst).err, kNoChanges);
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedCalls,
                         ::testing::Values("openat", "read", "write", "getdents64",
                                           "copy_file_range", "newfstatat", "fchmod", "linkat",
                                           "rename|renameat", "mkdir|mkdirat", "unlink|unlinkat",
                                           "rmdir|unlinkat"));

// ---------------------------------------------------------------------------
// A kernel or a container that refuses io_uring, threads or both: the walk
// takes the next engine, down to the plain calls, and the run is the same,
// byte for byte.

struct Refusal {
  const char* name;
  std::vector<std::string> injections;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

class EngineRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(EngineRefused, RunIsTheSame) {
  if (!test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  FaultBench bench;
  ASSERT_NO_FATAL_FAILURE(bench.build(kMixed));
  bench.reset();
  test::RunResult normal = backup(bench.src, bench.idx, bench.dst);
  ASSERT_EQ(normal.status, 0) << normal.err;
  bench.reset();
  std::vector<std::string> prefix = {
      "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=io_uring_setup,clone3,clone"};
  for (const std::string& injection : GetParam().injections) {
    prefix.insert(prefix.end(), {"-e", "inject=" + injection});
  }
  test::RunResult refused = backup(bench.src, bench.idx, bench.dst, prefix);
  ++injected();
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.err, normal.err);
  std::vector<std::string> problems = mirror_differences(bench.src, bench.idx, bench.dst);
  EXPECT_TRUE(problems.empty()) << describe(problems);
}

const std::vector<std::string> kNoThreads = {"clone3:error=ENOSYS", "clone:error=EAGAIN"};

INSTANTIATE_TEST_SUITE_P(
    Table, EngineRefused,
    ::testing::Values(
        Refusal{"IoUringENOSYS", {"io_uring_setup:error=ENOSYS"}},
        Refusal{"IoUringEPERM", {"io_uring_setup:error=EPERM"}}, Refusal{"Threads", kNoThreads},
        Refusal{"ThreadsAndIoUring",
                {"clone3:error=ENOSYS", "clone:error=EAGAIN", "io_uring_setup:error=EPERM"}}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Real mechanisms: a small tmpfs that fills up, an unprivileged user, a
// read-only bind mount.

const std::string kErofs = "Read-only file system (os error 30)";
const std::string kErofsDetail = "EROFS (os error 30): Read-only file system";
const std::string kEnoent = "No such file or directory (os error 2)";

using test::ScopedMount;

#define SKIP_UNLESS_MOUNTED(m) \
  if (!(m).ok()) GTEST_SKIP() << "cannot mount here: " << (m).error()

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

// A copy that does not fit leaves the older copy byte for byte and no
// temporary file; once there is room, the next run finishes the job.
TEST(FullTmpfs, TargetCopyFailsAndKeepsTheOlderCopy) {
  REQUIRE_ROOT("mount a tmpfs");
  test::TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = work / "dst";
  test::make_dir(dst);
  test::ScopedTmpfs tmpfs(dst, "size=512k");
  SKIP_UNLESS_MOUNTED(tmpfs);
  file_at(src + "/big.bin", repeat('a', 200 * 1024), kOld);
  file_at(src + "/small.txt", "small\n", kOld);
  ASSERT_EQ(backup(src, idx, dst).status, 0);
  std::string old_record = slurp(idx + "/big.bin");
  file_at(src + "/big.bin", repeat('b', 400 * 1024), kNew);  // old and new do not fit together
  file_at(src + "/new.txt", "fits\n", kNew);

  test::RunResult run = backup(src, idx, dst);
  ++injected();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count_of(run.err, "[warn]"), 1u) << run.err;
  std::string warning = test::copy_warning(test::in_quotes(src + "/big.bin"),
                                           test::in_quotes(dst + "/big.bin"), kEnospc);
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  EXPECT_EQ(slurp(dst + "/big.bin"), repeat('a', 200 * 1024));
  EXPECT_EQ(slurp(idx + "/big.bin"), old_record);
  EXPECT_EQ(slurp(dst + "/new.txt"), "fits\n");
  for (const Entry& entry : walk(dst)) EXPECT_EQ(entry.rel.find(".dorvex-"), std::string::npos);
  EXPECT_TRUE(invariant_violations(src, idx, dst).empty());

  ASSERT_TRUE(tmpfs.remount(0, "size=4m"));
  EXPECT_EQ(backup(src, idx, dst).status, 0);
  EXPECT_EQ(backup(src, idx, dst).err, kNoChanges);
  EXPECT_TRUE(mirror_differences(src, idx, dst).empty());
}

// An index that runs out of inodes stops the apply; the changes before stay.
TEST(FullTmpfs, IndexWithoutInodesStopsTheApply) {
  REQUIRE_ROOT("mount a tmpfs");
  test::TempDir work;
  std::string src = work / "src", mount_point = work / "m", dst = work / "dst";
  std::string idx = mount_point + "/idx";
  test::make_dir(mount_point);
  test::ScopedTmpfs tmpfs(mount_point, "size=1m,nr_inodes=6");
  SKIP_UNLESS_MOUNTED(tmpfs);
  for (int i = 0; i < 12; ++i) file_at(src + "/f" + std::to_string(i), "x", kOld);

  test::RunResult run = backup(src, idx, dst);
  ++injected();
  EXPECT_EQ(run.status, 30) << run.err;
  EXPECT_TRUE(run.err.ends_with("]\nFailed to apply: " + kEnospc + "\n")) << run.err;
  EXPECT_TRUE(invariant_violations(src, idx, dst).empty());

  ASSERT_TRUE(tmpfs.remount(0, "size=1m,nr_inodes=100"));
  EXPECT_EQ(backup(src, idx, dst).status, 0);
  EXPECT_EQ(backup(src, idx, dst).err, kNoChanges);
  EXPECT_TRUE(mirror_differences(src, idx, dst).empty());
}

// A fault made real on the trees of a scene, and how to take it back.
struct RealFault {
  const char* name;
  const Scene* scene;
  std::function<void(FaultBench&)> make;
  std::function<void(FaultBench&)> clear;
  Expect expect;
};

void PrintTo(const RealFault& row, std::ostream* out) {
  *out << row.name;
}

std::string real_fault_name(const ::testing::TestParamInfo<RealFault>& info) {
  return info.param.name;
}

void lchown_tree(const std::string& root, uid_t uid) {
  lchown(root.c_str(), uid, uid);
  for (const Entry& entry : walk(root)) lchown(join(root, entry.rel).c_str(), uid, uid);
}

auto chmod_at(const char* which, const char* rel, mode_t mode) {
  return [which, rel, mode](FaultBench& bench) {
    std::string root = which[0] == 'S' ? bench.src : which[0] == 'I' ? bench.idx : bench.dst;
    chmod(join(root, rel).c_str(), mode);
  };
}

std::vector<RealFault> permission_faults() {
  return {
      {"UnreadableSourceFile", &kAddFile, chmod_at("S", "new.txt", 0),
       chmod_at("S", "new.txt", 0750), warn({copy_warning("new.txt", kEacces)})},
      {"UnlistableSourceDir", &kAddDir, chmod_at("S", "sub", 0), chmod_at("S", "sub", 0755),
       diff_fails(kEacces)},
      {"ReadOnlyTargetDirForCopy", &kAddFile, chmod_at("T", "", 0555), chmod_at("T", "", 0755),
       warn({copy_warning("new.txt", kEacces)})},
      {"ReadOnlyTargetDirForMkdir", &kAddDir, chmod_at("T", "", 0555), chmod_at("T", "", 0755),
       warn({create_warning("sub", kEacces), copy_warning("sub/a.txt", kEnoent)})},
      {"ReadOnlyTargetDirForRemove", &kRemoveFile, chmod_at("T", "", 0555), chmod_at("T", "", 0755),
       warn({remove_file_warning("gone.txt", kEaccesDetail)})},
      {"ReadOnlyTargetDirForRemoveDir", &kRemoveDir, chmod_at("T", "old", 0555),
       chmod_at("T", "old", 0755), warn({remove_dir_warning("old", kEaccesDetail)})},
      {"ReadOnlyIndexDir", &kAddFile, chmod_at("I", "", 0555), chmod_at("I", "", 0755),
       apply_fails(kEacces)},
      // Unreadable in the diff: a change. Unwritable in the apply: a stop.
      {"UnreadableIndexFile", &kAddFile, chmod_at("I", "keep.txt", 0),
       chmod_at("I", "keep.txt", 0644), apply_fails(kEacces, false)},
      {"IndexEntryNotRemovable", &kRemoveFile, chmod_at("I", "", 0555), chmod_at("I", "", 0755),
       removal_stops(kEacces)},
  };
}

class UnprivilegedUser : public ::testing::TestWithParam<RealFault> {};

TEST_P(UnprivilegedUser, GetsTheDocumentedOutcome) {
  const RealFault& row = GetParam();
  FaultBench bench;
  ASSERT_NO_FATAL_FAILURE(bench.build(*row.scene));
  // As root the run drops to uid 65534, so it needs the trees and a copy of
  // the program where that user can reach them, wherever the build is.
  std::string program = DORVEX_BIN;
  if (test::is_root()) {
    program = bench.work / "dorvex";
    copy_tree(DORVEX_BIN, program);
    lchown_tree(bench.work.path(), test::kNobody);
  }
  const std::vector<std::string> prefix = test::unprivileged_prefix();
  row.make(bench);
  test::RunResult run = backup(bench.src, bench.idx, bench.dst, prefix, program);
  if (run.status == 126 || run.status == 127) GTEST_SKIP() << "setpriv cannot run it: " << run.err;
  ++injected();
  bench.check(run, row.expect);
  row.clear(bench);
  bench.expect_recovery(prefix, program);
}

INSTANTIATE_TEST_SUITE_P(Table, UnprivilegedUser, ::testing::ValuesIn(permission_faults()),
                         real_fault_name);

// Mounted read-only over the tree it names, for the fault's lifetime.
std::unique_ptr<ScopedMount>& read_only_mount() {
  static std::unique_ptr<ScopedMount> mount;
  return mount;
}

auto read_only(char which) {
  return [which](FaultBench& bench) {
    std::string root = which == 'I' ? bench.idx : bench.dst;
    auto& mount = read_only_mount();
    mount = std::make_unique<ScopedMount>(root, root, nullptr, MS_BIND, "");
    if (mount->ok() && !mount->remount(MS_BIND | MS_RDONLY, "")) mount.reset();
  };
}

void writable_again(FaultBench&) {
  read_only_mount().reset();
}

std::vector<RealFault> read_only_faults() {
  return {
      {"TargetCopy", &kAddFile, read_only('T'), writable_again,
       warn({copy_warning("new.txt", kErofs)})},
      {"TargetMkdir", &kAddDir, read_only('T'), writable_again,
       warn({create_warning("sub", kErofs), copy_warning("sub/a.txt", kEnoent)})},
      {"TargetRemoveFile", &kRemoveFile, read_only('T'), writable_again,
       warn({remove_file_warning("gone.txt", kErofsDetail)})},
      {"TargetRemoveDir", &kRemoveDir, read_only('T'), writable_again,
       warn({remove_dir_warning("old", kErofsDetail)})},
      {"IndexWrite", &kAddFile, read_only('I'), writable_again, apply_fails(kErofs)},
      {"IndexRemove", &kRemoveFile, read_only('I'), writable_again, removal_stops(kErofs)},
  };
}

class ReadOnlyBindMount : public ::testing::TestWithParam<RealFault> {};

TEST_P(ReadOnlyBindMount, GetsTheDocumentedOutcome) {
  REQUIRE_ROOT("bind-mount a tree read-only");
  const RealFault& row = GetParam();
  FaultBench bench;
  struct Unmount {
    ~Unmount() { read_only_mount().reset(); }  // before the trees go, also on failure
  } unmount;
  ASSERT_NO_FATAL_FAILURE(bench.build(*row.scene));
  row.make(bench);
  if (!read_only_mount() || !read_only_mount()->ok())
    GTEST_SKIP() << "cannot bind-mount read-only here";
  test::RunResult run = backup(bench.src, bench.idx, bench.dst);
  ++injected();
  bench.check(run, row.expect);
  row.clear(bench);
  bench.expect_recovery();
}

INSTANTIATE_TEST_SUITE_P(Table, ReadOnlyBindMount, ::testing::ValuesIn(read_only_faults()),
                         real_fault_name);

// ---------------------------------------------------------------------------
// A fatal index fault amid every kind of change: the program ends where the
// one committing after every change ends, each failing the same call of its
// own run. The sole difference allowed: an older copy that the batch's copy
// replaced ahead holds the source's bytes.

struct IndexStop {
  const char* call;
  const char* error;
  const char* place;
  // The step goes ahead of its turn, and one that failed so is made again
  // at its turn: the fault holds for that second call too.
  bool made_again = false;
  // A target removal done before its index step failed warns on the next
  // run until the index entry is deleted by hand (see InjectedFault).
  bool recovers = true;
};

// Calls whose ordinal does not depend on the pace of the progress line
// (the index writes share their name with its writes).
const IndexStop kIndexStops[] = {
    {"openat", "EIO", "{I}/new.txt"},
    {"openat", "EACCES", "{I}/changed.txt"},
    {"mkdir|mkdirat", "EIO", "{I}/sub"},
    {"mkdir|mkdirat", "EIO", "{I}/sub/deep", true},
    {"unlink|unlinkat", "EIO", "{I}/gone.txt", false, false},
    {"unlinkat", "EIO", "{I}/old/deeper/y.txt", false, false},
};

void PrintTo(const IndexStop& row, std::ostream* out) {
  *out << row.call << " " << row.error << " on " << row.place;
}

class StopAmidChanges : public ::testing::TestWithParam<IndexStop> {};

struct StopEnd {
  int status = -1;
  std::string err;
  test::Snapshot target;
  test::Snapshot index;
};

StopEnd stop_with(FaultBench& bench, const IndexStop& row, const std::string& program) {
  bench.reset();
  SyscallLog log = trace_backup(bench.src, bench.idx, bench.dst, bench.work / "ref.log", program);
  bench.reset();
  EXPECT_EQ(log.result.status, 0) << log.result.err;
  auto [call, ordinal] =
      first_call(log, row.call, bench.expand(row.place), log.confirm, log.calls.size());
  EXPECT_GT(ordinal, 0u) << "no " << row.call << " on " << row.place << " in " << program;
  if (ordinal == 0) return {};
  std::string when = std::to_string(ordinal);
  if (row.made_again) when += ".." + std::to_string(ordinal + 1);
  test::RunResult run =
      backup(bench.src, bench.idx, bench.dst, fail_calls(call, row.error, when), program);
  ++injected();
  return {run.status, run.err, test::snapshot(bench.dst), test::snapshot(bench.idx)};
}

TEST_P(StopAmidChanges, EndsAsTheApplyCommittingEveryChange) {
  if (!test::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  FaultBench bench;
  ASSERT_NO_FATAL_FAILURE(bench.build(kMixed));
  test::Snapshot older = test::snapshot(bench.dst);
  test::Snapshot source = test::snapshot(bench.src);
  StopEnd serial = stop_with(bench, GetParam(), DORVEX_EVERY_CHANGE_SERIAL_BIN);
  StopEnd batched = stop_with(bench, GetParam(), DORVEX_BIN);
  EXPECT_EQ(serial.status, 30) << serial.err;
  EXPECT_EQ(batched.status, serial.status);
  EXPECT_EQ(batched.err, serial.err);
  EXPECT_EQ(batched.index, serial.index);
  for (auto& [path, node] : batched.target) {
    bool replaced_ahead = serial.target.contains(path) && older.contains(path) &&
                          serial.target[path] == older[path] && node == source[path];
    if (replaced_ahead) node = serial.target[path];
  }
  EXPECT_EQ(batched.target, serial.target);
  if (GetParam().recovers) bench.expect_recovery();
}

INSTANTIATE_TEST_SUITE_P(Table, StopAmidChanges, ::testing::ValuesIn(kIndexStops));

// The figure for the notes: every test above injects one fault.
class FaultFigures : public ::testing::Environment {
 public:
  void TearDown() override { std::cout << "[ figures  ] faults injected " << injected() << "\n"; }
};
const auto* const kFigures = ::testing::AddGlobalTestEnvironment(new FaultFigures);

}  // namespace
}  // namespace dorvex::reliability
