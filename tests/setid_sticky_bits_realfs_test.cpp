// setuid, setgid and sticky on a target that refuses them: exFAT through
// its driver answers fchmod with such a bit by EPERM. The copy is made with
// the permission bits alone and no warning, so such files are backed up at
// all; a target that keeps them gets them, and an EPERM for the plain bits
// still fails the copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "reliability/syscalls.h"
#include "reliability/trees.h"
#include "support/apply_texts.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

constexpr mode_t kModes[] = {02750, 04755, 01755, 06711, 0640};

void files_with_setid_and_sticky_bits(const std::string& src) {
  for (mode_t mode : kModes) {
    write_file(src + "/f" + std::to_string(mode), "mode " + std::to_string(mode) + "\n", mode);
  }
}

TEST(SetidAndStickyBitsOnExfat, AreDroppedWithoutAWarning) {
  LoopMount target(FsKind::exfat);
  if (!target.mounted()) GTEST_SKIP() << target.skip_reason();
  TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = target / "dst";
  files_with_setid_and_sticky_bits(src);

  RunResult run = reliability::backup(src, idx, dst);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("[warn]"), std::string::npos) << run.err;
  for (mode_t mode : kModes) {
    std::string name = "/f" + std::to_string(mode);
    EXPECT_EQ(read_file(dst + name), read_file(src + name)) << name;
  }
  EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
}

// The same refusal made by strace on any file system: the first fchmod of
// the copy fails with EPERM; for a setgid file the copy then carries the
// plain bits, so the target holds it without them.
TEST(SetidBitsRefused, CopyKeepsThePlainBits) {
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  TempDir work;
  std::string src = work / "src", idx = work / "idx", dst = work / "dst";
  write_file(src + "/plain", "first\n");
  ASSERT_EQ(reliability::backup(src, idx, dst).status, 0);  // its root's fchmod not counted
  write_file(src + "/tool", "setgid\n", 02750);

  RunResult run =
      reliability::backup(src, idx, dst, reliability::fail_calls("fchmod", "EPERM", "1"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("[warn]"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(dst + "/tool"), "setgid\n");
  struct stat st = {};
  ASSERT_EQ(stat((dst + "/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(reliability::backup(src, idx, dst).err, reliability::kNoChanges);
}

}  // namespace
}  // namespace dorvex::test
