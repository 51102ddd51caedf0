// A target disk that fails for real during the apply: the target's file
// system lives in an image on a host xfs, and the host is shut down
// (`xfs_io -x -c shutdown`) while the run waits at its prompt, so every
// write after it is lost as on a pulled disk and the kernel reports EIO.
// The run must stop at the first failed sync and record nothing that the
// disk does not hold: on btrfs a later sync would return 0. Once the disk
// is back, the next run finishes the backup. And on a FUSE target, where
// each copied file is synced, a failed fsync of a file stops the run the
// same way, except for ENOSPC, which is that copy's alone. A host that runs
// out of room loses the data of copies alone: the run's sync must fail even
// where another process's sync was told of the loss first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reliability/killer.h"
#include "reliability/syscalls.h"
#include "reliability/trees.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

// The first line a shell command prints, or empty when it fails.
std::string output_of(const std::string& command) {
  std::string line;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return line;
  char buffer[256];
  if (std::fgets(buffer, sizeof buffer, pipe)) line = buffer;
  if (::pclose(pipe) != 0) return {};
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

bool succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

const char* mkfs_of(FsKind kind) {
  switch (kind) {
    case FsKind::ext4:
      // Its inode tables and journal written out now, so that only new
      // data needs room on the host.
      return "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard";
    case FsKind::xfs:
      return "mkfs.xfs -q -f";
    default:
      return "mkfs.btrfs -q -f";
  }
}

// A guest file system in an image on a host xfs, each on a loop device.
class FailingDisk {
 public:
  explicit FailingDisk(FsKind kind) {
    if (!is_root()) {
      skip_reason_ = needs_root("mount file systems");
      return;
    }
    for (const char* tool : {"xfs_io", "losetup", "mkfs.xfs", "mkfs.ext4", "mkfs.btrfs"}) {
      if (!succeeds(std::string("command -v ") + tool)) {
        skip_reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    make_dir(host_mount_);
    make_dir(guest_mount_);
    bool made = succeeds("truncate -s 1G " + host_image_) && attach(host_image_, host_device_) &&
                succeeds("mkfs.xfs -q -f " + host_device_) && mount_host() &&
                succeeds("truncate -s 400M " + guest_image()) &&
                attach(guest_image(), guest_device_) &&
                succeeds(std::string(mkfs_of(kind)) + " " + guest_device_) && mount_guest();
    if (!made) skip_reason_ = "cannot set up a guest file system on a host xfs here";
  }
  ~FailingDisk() {
    detach_all();
    if (!host_device_.empty()) succeeds("losetup -d " + host_device_);
  }

  const std::string& skip_reason() const { return skip_reason_; }
  std::string path() const { return guest_mount_; }

  // Every write from now on is lost.
  bool cut() { return succeeds("xfs_io -x -c shutdown " + host_mount_); }

  // The host has no room left: the guest's writes to blocks it never wrote
  // before fail (ENOSPC), as on a thinly provisioned disk, while those to
  // its metadata (inode tables, journal) still reach it.
  bool fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    off_t at = 0;
    for (off_t step = off_t{64} << 20; step >= 4096; step /= 2) {
      while (::fallocate(fd, 0, at, step) == 0) at += step;
    }
    ::close(fd);
    return at > 0;
  }
  void empty() { ::unlink(filler().c_str()); }

  // The disk plugged in again: what reached it before the cut is there.
  bool reconnect() {
    detach_all();
    return mount_host() && attach(guest_image(), guest_device_) && mount_guest();
  }

 private:
  std::string guest_image() const { return host_mount_ + "/guest.img"; }
  std::string filler() const { return host_mount_ + "/filler"; }
  bool attach(const std::string& image, std::string& device) {
    device = output_of("losetup -f --show " + image);
    return !device.empty();
  }
  bool mount_host() {
    host_mounted_ = succeeds("mount " + host_device_ + " " + host_mount_);
    return host_mounted_;
  }
  bool mount_guest() {
    guest_mounted_ = succeeds("mount " + guest_device_ + " " + guest_mount_);
    return guest_mounted_;
  }
  void detach_all() {
    if (guest_mounted_) ::umount2(guest_mount_.c_str(), 0);
    guest_mounted_ = false;
    if (!guest_device_.empty()) succeeds("losetup -d " + guest_device_);
    guest_device_.clear();
    if (host_mounted_) unmount_host();
    host_mounted_ = false;
  }
  // The guest's loop device lets go of its image once the kernel has
  // released it, which `losetup -d` does not wait for: until then the host
  // is busy. Should it stay busy, it is detached all the same, so that no
  // test leaves a mount behind.
  void unmount_host() {
    for (int tries = 0; tries < 100; ++tries) {
      if (::umount2(host_mount_.c_str(), 0) == 0 || errno != EBUSY) return;
      ::usleep(50'000);
    }
    ::umount2(host_mount_.c_str(), MNT_DETACH);
  }

  TempDir scratch_;
  std::string host_image_ = scratch_ / "host.img";
  std::string host_mount_ = scratch_ / "host";
  std::string guest_mount_ = scratch_ / "guest";
  std::string host_device_, guest_device_;
  bool host_mounted_ = false, guest_mounted_ = false;
  std::string skip_reason_;
};

size_t warnings_in(const std::string& err) {
  size_t count = 0;
  for (size_t at = err.find("\n[warn] "); at != std::string::npos;
       at = err.find("\n[warn] ", at + 1))
    ++count;
  return count;
}

class FailingDiskTarget : public ::testing::TestWithParam<FsKind> {};

// Who meets the lost disk first: the run's own sync, or a sync made by
// another process (or the file system's own periodic commit) while the
// run's first batch is being written. btrfs then drops that commit, turns
// read-only, and may answer the run's sync with 0 although the writes before
// it were lost.
struct FirstSync {
  const char* who;
  bool by_another_process;
};

void sync_from_outside(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::syncfs(fd);  // fails: the disk is gone
  ::close(fd);
}

void fail_the_disk_during_the_apply(FailingDisk& disk, bool by_another_process,
                                    const char* program) {
  TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = disk.path() + "/dst";
  for (int i = 0; i < 5; ++i) write_file(src + "/a" + std::to_string(i), "first\n");
  ASSERT_EQ(reliability::backup(src, idx, dst).status, 0);
  Snapshot index_before = snapshot(idx);
  for (int i = 0; i < 60; ++i) {
    write_file(src + "/d" + std::to_string(i % 3) + "/b" + std::to_string(i), "second\n");
  }

  // Commit points every 16 changes: batches after the failed one would
  // find a sync that returns 0 on btrfs.
  reliability::KillPlan plan;
  plan.signal = 0;
  bool cut = false;
  plan.at_confirmation = [&] { cut = disk.cut(); };
  if (by_another_process) {
    plan.kill_nr = SYS_copy_file_range;  // the fifth copy of the first batch
    plan.kill_ordinal = 5;
    plan.at_kill = [&] { sync_from_outside(disk.path()); };
  }
  reliability::Supervised run =
      reliability::supervise({program, src, idx, dst}, plan, work / "err");
  if (run.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
  ASSERT_TRUE(cut) << "xfs_io could not shut the host down";
  std::string err = read_file(work / "err");
  // ext4 may notice the lost disk before anything of the run reaches it:
  // its journal aborts and every step of the run warns (EROFS), so nothing
  // is left to sync and nothing is recorded. Otherwise the sync fails and
  // the run stops; ext4 reports its journal's abort there as EROFS.
  const size_t changes = 60 + 3;  // the new files and their directories
  bool every_step_warned = run.status == 0 && warnings_in(err) == changes;
  if (!every_step_warned) {
    EXPECT_EQ(run.status, 30) << err;
    EXPECT_TRUE(err.ends_with("\nFailed to apply: Input/output error (os error 5)\n") ||
                err.ends_with("\nFailed to apply: Read-only file system (os error 30)\n"))
        << err;
  }
  EXPECT_EQ(snapshot(idx), index_before) << "recorded what the disk never got";

  ASSERT_TRUE(disk.reconnect());
  RunResult again = reliability::backup(src, idx, dst);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("[warn]"), std::string::npos) << again.err;
  EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
  EXPECT_TRUE(reliability::mirror_differences(src, idx, dst).empty());
}

// Copies on workers with batches synced behind, and every copy on the
// apply's own thread: both end the same way.
TEST_P(FailingDiskTarget, StopsAtTheFailedSyncAndRecordsNothingTheDiskLacks) {
  const FirstSync cases[] = {{"the run's own sync", false}, {"another process's sync", true}};
  for (const char* program : {DORVEX_SMALL_BATCHES_BIN, DORVEX_SMALL_SERIAL_BATCHES_BIN}) {
    for (const FirstSync& first : cases) {
      SCOPED_TRACE(std::string(first.who) + ", " + program);
      FailingDisk disk(GetParam());
      if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
      fail_the_disk_during_the_apply(disk, first.by_another_process, program);
      if (HasFatalFailure() || IsSkipped()) return;
    }
  }
}

// The lost data of copies, where the file system itself goes on (ext4
// loses no metadata here): another process's sync meets the loss first, just
// before the last copy is put in place, and the run's own sync comes after.
TEST(FullHostDisk, ACopysLostDataThatAnotherProcessMetFirstStillStopsTheRun) {
  FailingDisk disk(FsKind::ext4);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = disk.path() + "/dst";
  write_file(src + "/first", "first\n");
  ASSERT_EQ(reliability::backup(src, idx, dst).status, 0);
  Snapshot index_before = snapshot(idx);
  const int copies = 15;
  for (int i = 0; i < copies; ++i) {
    write_file(src + "/f" + std::to_string(i), std::string(64 << 10, static_cast<char>('a' + i)));
  }

  reliability::KillPlan plan;
  plan.signal = 0;
  bool filled = false;
  plan.at_confirmation = [&] { filled = disk.fill(); };
  plan.kill_nr = SYS_linkat;  // each copy is put in place from an unnamed file
  plan.kill_ordinal = copies;
  plan.at_kill = [&] { sync_from_outside(disk.path()); };
  reliability::Supervised run =
      reliability::supervise({DORVEX_SERIAL_COPIES_BIN, src, idx, dst}, plan, work / "err");
  if (run.setup_failed) GTEST_SKIP() << "seccomp user notification is not available here";
  ASSERT_TRUE(filled) << "could not fill the host";
  std::string err = read_file(work / "err");
  EXPECT_EQ(run.status, 30) << err;
  EXPECT_TRUE(err.ends_with("\nFailed to apply: No space left on device (os error 28)\n") ||
              err.ends_with("\nFailed to apply: Input/output error (os error 5)\n"))
      << err;
  EXPECT_EQ(snapshot(idx), index_before) << "recorded copies the disk never got";

  disk.empty();
  RunResult again = reliability::backup(src, idx, dst);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
}

struct FileSyncFault {
  const char* error;
  int status;
  // How many copies warn: every step of the batch, or only the one copy.
  size_t copy_warnings;
};

// exFAT through its driver: each copy is fsynced before it is put in place.
// Its first fsync fails once; the one batch holds the root and 12 copies.
TEST(FailedFileSyncOnFuse, StopsTheRunUnlessItIsThatCopysENOSPC) {
  const FileSyncFault faults[] = {{"EIO", 30, 12}, {"ENOSPC", 0, 1}};
  for (const FileSyncFault& fault : faults) {
    SCOPED_TRACE(fault.error);
    LoopMount target(FsKind::exfat);
    if (!target.mounted()) GTEST_SKIP() << target.skip_reason();
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    TempDir work;
    std::string src = work / "src", idx = work / "idx", dst = target / "dst";
    for (int i = 0; i < 12; ++i) write_file(src + "/f" + std::to_string(i), "x");
    reliability::SyscallLog log = reliability::trace_backup(src, idx, dst, work / "trace");
    ASSERT_EQ(log.result.status, 0) << log.result.err;
    size_t ordinal = 0;
    for (size_t i = log.confirm; i < log.calls.size() && ordinal == 0; ++i) {
      const reliability::Call& call = log.calls[i];
      if (call.name == "fsync" && call.line.find(dst + "/.dorvex-") != std::string::npos)
        ordinal = call.ordinal;
    }
    ASSERT_GT(ordinal, 0u) << "no copy was synced";
    remove_tree(idx);
    remove_tree(dst);

    RunResult run = reliability::backup(
        src, idx, dst, reliability::fail_calls("fsync", fault.error, std::to_string(ordinal)));
    EXPECT_EQ(run.status, fault.status) << run.err;
    size_t warnings = 0;
    for (size_t at = run.err.find("[warn] couldn't copy"); at != std::string::npos;
         at = run.err.find("[warn] couldn't copy", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, fault.copy_warnings) << run.err;
    if (fault.status == 30) {
      EXPECT_TRUE(run.err.ends_with("\nFailed to apply: Input/output error (os error 5)\n"))
          << run.err;
      EXPECT_FALSE(exists(idx));
    }
    if (fault.status == 0) {
      EXPECT_EQ(reliability::walk(idx).size(), 11u);  // the other copies recorded
    }
    EXPECT_EQ(reliability::backup(src, idx, dst).status, 0);
    EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
  }
}

INSTANTIATE_TEST_SUITE_P(OnHostXfs, FailingDiskTarget,
                         ::testing::Values(FsKind::ext4, FsKind::xfs, FsKind::btrfs),
                         [](const ::testing::TestParamInfo<FsKind>& row) {
                           return std::string(traits(row.param).name);
                         });

}  // namespace
}  // namespace dorvex::test
