// Symbolic links in the source, through the real program: a link is copied
// as the file it reaches only where that is safe (a regular file, not a
// view of the running system, and in a run as root one of the link's
// owner); every other link is backed up as a link with the same text, and
// the next run finds nothing to do. A target that cannot hold links (exFAT)
// and names it cannot store say so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reliability/syscalls.h"
#include "reliability/trees.h"
#include "support/apply_texts.h"
#include "support/cli_texts.h"
#include "support/harness.h"
#include "support/loop_mount.h"
#include "support/privileges.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

const std::string kNoLinks = "the target file system cannot hold symbolic links";
const std::string kNameNotStored = "the target file system cannot store this name";
const std::string kNotRegular = "the source is not a regular file";
constexpr uid_t kOtherUser = 1234;

uint64_t digits(uint64_t n) {
  return std::to_string(n).size();
}

std::string progress_body(uint64_t i, uint64_t n) {
  uint64_t d = digits(n), w = 75 - 2 * d, k = i * w / n;
  return std::string(d - digits(i), ' ') + std::to_string(i) + "/" + std::to_string(n) + " [" +
         std::string(k, '-') + ">" + std::string(w - k, ' ') + "]";
}

// The apply's whole output for n changes, each one's warning before its redraw.
std::string apply_output(uint64_t n, const std::map<uint64_t, std::string>& warnings = {}) {
  std::string text = progress_body(0, n);
  for (uint64_t i = 1; i <= n; ++i) {
    if (auto it = warnings.find(i); it != warnings.end()) text += it->second;
    text += "\r" + progress_body(i, n);
  }
  return text + "\n";
}

std::string listing(const std::vector<std::string>& lines) {
  std::string text =
      "performing index diff...\ndone! found " + std::to_string(lines.size()) + " changes:\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + kLegend;
}

std::string record_of(const struct stat& st) {
  return "Len=" + std::to_string(st.st_size) + "\nAge=" + std::to_string(st.st_mtim.tv_sec) + "\n";
}

struct stat status_of(const std::string& path, bool follow) {
  struct stat st = {};
  EXPECT_EQ(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void own_tree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  if (!std::filesystem::is_directory(root)) return;
  for (const auto& [rel, node] : snapshot(root)) {
    ASSERT_EQ(::lchown((root + "/" + rel).c_str(), uid, uid), 0) << rel;
  }
}

// Where the backup goes and who runs it.
enum class Where { Tmp, TmpAsUser, Exfat };

struct Row {
  const char* name;
  Where where;
  const char* program;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// A work directory every user can pass, with what the links reach outside
// the source: a file and a directory of the source's owner and, where the
// test runs as root, another user's file in a directory only that user may
// enter.
struct Fixture {
  TempDir work;
  std::string src = work / "src", idx = work / "idx", dst;
  std::optional<LoopMount> disk;
  std::string skip_reason;  // the disk's, when it could not be mounted
  std::vector<std::string> prefix;
  std::string program = DORVEX_BIN;

  explicit Fixture(Where where) {
    ::chmod(work.path().c_str(), 0755);
    write_file(work / "file", "data\n");
    write_file(work / "dir/inner", "inner\n");
    make_dir(src);
    dst = work / "dst";
    if (where == Where::Exfat) {
      disk.emplace(FsKind::exfat);
      if (!disk->mounted()) skip_reason = disk->skip_reason();
      dst = *disk / "dst";
    }
    if (is_root()) {
      write_file(work / "other/secret", "another user's\n", 0644);
      ::chmod((work / "other").c_str(), 0700);
    }
    if (where == Where::TmpAsUser) prefix = unprivileged_prefix();
  }

  // The source's owner is an ordinary user, whoever runs the backup; the
  // other user's file stays theirs.
  void hand_to_user() {
    if (!is_root()) return;
    ASSERT_EQ(::chown(work.path().c_str(), kNobody, kNobody), 0);
    for (const char* tree : {"src", "file", "dir"}) own_tree(work / tree, kNobody);
    own_tree(work / "other", kOtherUser);
  }

  RunResult backup() { return reliability::backup(src, idx, dst, prefix, program); }
};

struct LinkKind {
  const char* name;
  std::string text;  // relative to the work directory where it starts with "@"
  bool copied_as_file;
  bool needs_root = false;  // the fixture has another user only then
};

std::vector<LinkKind> link_kinds() {
  return {
      {"to-own-file", "@file", true},           {"to-dir", "@dir", false},
      {"dangling", "nowhere", false},           {"to-proc", "/proc/self/status", false},
      {"to-kallsyms", "/proc/kallsyms", false}, {"to-device", "/dev/null", false},
      {"to-terminal", "/dev/ptmx", false},      {"to-others-file", "@other/secret", false, true},
  };
}

class LinkKinds : public ::testing::TestWithParam<Row> {};

TEST_P(LinkKinds, EachIsBackedUpAsItsFileOrAsALinkAndTheNextRunFindsNothing) {
  const Row& row = GetParam();
  if (row.where == Where::Exfat) {
    REQUIRE_ROOT("mount an exFAT image");
  }
  for (const LinkKind& kind : link_kinds()) {
    if (kind.needs_root && !is_root()) continue;
    SCOPED_TRACE(kind.name);
    Fixture f(row.where);
    if (!f.skip_reason.empty()) GTEST_SKIP() << f.skip_reason;
    f.program = row.program;
    std::string text = kind.text[0] == '@' ? f.work / kind.text.substr(1) : kind.text;
    std::string link = f.src + "/" + kind.name;
    make_symlink(text, link);
    f.hand_to_user();

    bool no_links_on_target = row.where == Where::Exfat && !kind.copied_as_file;
    std::map<uint64_t, std::string> warnings;
    if (no_links_on_target) {
      warnings[2] = copy_warning(in_quotes(link), in_quotes(f.dst + "/" + kind.name), kNoLinks);
    }
    std::string expected_listing = listing({"  >> ", std::string("  +  ") + kind.name});
    RunResult first = f.backup();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, expected_listing + apply_output(2, warnings));

    Snapshot target = snapshot(f.dst);
    if (kind.copied_as_file) {
      ASSERT_EQ(target.size(), 1u);
      EXPECT_EQ(target[kind.name].kind, 'f');
      EXPECT_EQ(target[kind.name].content, "data\n");
      EXPECT_EQ(read_file(f.idx + "/" + kind.name), record_of(status_of(link, true)));
    } else if (no_links_on_target) {
      EXPECT_EQ(target, Snapshot{});
      EXPECT_FALSE(exists(f.idx + "/" + kind.name));
    } else {
      EXPECT_EQ(target, (Snapshot{{kind.name, {'l', 0, text}}}));
      EXPECT_EQ(read_file(f.idx + "/" + kind.name), record_of(status_of(link, false)));
    }

    RunResult second = f.backup();
    EXPECT_EQ(second.status, 0);
    if (no_links_on_target) {
      warnings.clear();
      warnings[1] = copy_warning(in_quotes(link), in_quotes(f.dst + "/" + kind.name), kNoLinks);
      EXPECT_EQ(second.err,
                listing({std::string("  +  ") + kind.name}) + apply_output(1, warnings));
    } else {
      EXPECT_EQ(second.err, reliability::kNoChanges);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkKinds,
    ::testing::Values(Row{"TmpAsRoot", Where::Tmp, DORVEX_BIN},
                      Row{"TmpAsRootSerialCopies", Where::Tmp, DORVEX_SERIAL_COPIES_BIN},
                      Row{"TmpAsUser", Where::TmpAsUser, DORVEX_BIN},
                      Row{"Exfat", Where::Exfat, DORVEX_BIN},
                      Row{"ExfatSerialCopies", Where::Exfat, DORVEX_SERIAL_COPIES_BIN}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// A link whose file changes, or which is made to point elsewhere, is a
// change; one that turns from a file's link into a directory's is backed up
// as a link in place of the copy.
TEST(Links, ChangingWhatALinkReachesIsBackedUpAgain) {
  Fixture f(Where::Tmp);
  make_symlink(f.work / "file", f.src + "/l");
  ASSERT_EQ(f.backup().status, 0);
  ASSERT_EQ(snapshot(f.dst)["l"].kind, 'f');

  ASSERT_EQ(::unlink((f.src + "/l").c_str()), 0);
  make_symlink(f.work / "dir", f.src + "/l");
  RunResult relinked = f.backup();
  EXPECT_EQ(relinked.err, listing({"  +  l"}) + apply_output(1));
  EXPECT_EQ(snapshot(f.dst), (Snapshot{{"l", {'l', 0, f.work / "dir"}}}));
  EXPECT_EQ(f.backup().err, reliability::kNoChanges);
}

// A tree like /etc: links to directories, dangling links, a link into
// /proc, a link to a file of the tree and one to another user's file. Run
// as root twice: no warning, then nothing to do.
TEST(Links, TreeLikeEtcIsBackedUpTwiceAsRootWithNoChangesTheSecondTime) {
  REQUIRE_ROOT("give a file to another user");
  Fixture f(Where::Tmp);
  write_file(f.src + "/hostname", "box\n");
  write_file(f.src + "/init.d/rc", "#!/bin/sh\n", 0755);
  write_file(f.src + "/alternatives/.keep", "");
  make_symlink("init.d", f.src + "/rc.d");
  make_symlink("../init.d/rc", f.src + "/alternatives/rc");
  make_symlink("/proc/self/mounts", f.src + "/mtab");
  make_symlink("/usr/share/zoneinfo/Nowhere/Never", f.src + "/localtime");
  make_symlink("/run/not-started/resolv.conf", f.src + "/resolv.conf");
  make_symlink(f.work / "other/secret", f.src + "/alternatives/secret");
  f.hand_to_user();

  RunResult first = f.backup();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err.find("[warn]"), std::string::npos) << first.err;
  Snapshot target = snapshot(f.dst);
  EXPECT_EQ(target["rc.d"], (Node{'l', 0, "init.d"}));
  EXPECT_EQ(target["alternatives/rc"].kind, 'f');  // the tree's own file, of the same owner
  EXPECT_EQ(target["mtab"], (Node{'l', 0, "/proc/self/mounts"}));
  EXPECT_EQ(target["localtime"].kind, 'l');
  EXPECT_EQ(target["alternatives/secret"], (Node{'l', 0, f.work / "other/secret"}));
  EXPECT_EQ(f.backup().err, reliability::kNoChanges);
}

// A link to a device is never opened, by the walk or by the apply: only
// looked at through O_PATH. As root, a device node itself neither.
TEST(Links, NoDeviceIsOpenedThroughALinkOrItsNode) {
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  Fixture f(Where::Tmp);
  make_symlink("/dev/ptmx", f.src + "/to-terminal");
  if (is_root()) {
    ASSERT_EQ(::mknod((f.src + "/terminal").c_str(), S_IFCHR | 0666, makedev(5, 2)), 0);
  }
  std::string log_path = f.work / "strace.log";
  f.prefix = {"strace", "-f", "-qq", "-y", "-o", log_path, "-e", "trace=open,openat,openat2"};
  for (int run = 0; run < 2; ++run) {
    RunResult result = f.backup();
    EXPECT_EQ(result.status, 0) << result.err;
    std::string log = read_file(log_path);
    size_t looked = 0;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      bool names_device = line.find("ptmx") != std::string::npos ||
                          line.find(f.src + ">, \"to-terminal\"") != std::string::npos ||
                          line.find(f.src + ">, \"terminal\"") != std::string::npos;
      if (!names_device) continue;
      ++looked;
      EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
    }
    EXPECT_GT(looked, 0u) << log;
  }
  EXPECT_EQ(snapshot(f.dst)["to-terminal"], (Node{'l', 0, "/dev/ptmx"}));
}

// The copy looks at its source before its target: a named pipe whose
// target directory is gone is refused as what it is.
TEST(Links, CopyOfAPipeIntoAMissingDirectoryNamesTheSourceFirst) {
  for (const char* program : {DORVEX_BIN, DORVEX_SERIAL_COPIES_BIN}) {
    SCOPED_TRACE(program);
    Fixture f(Where::Tmp);
    f.program = program;
    make_fifo(f.src + "/d/pipe");
    make_dir(f.idx + "/d");
    make_dir(f.dst);
    // A backup the target holds, beside the directory it lacks.
    for (const std::string& root : {f.src, f.idx, f.dst}) make_dir(root + "/kept");
    RunResult result = f.backup();
    EXPECT_EQ(result.status, 0);
    std::string warning =
        copy_warning(in_quotes(f.src + "/d/pipe"), in_quotes(f.dst + "/d/pipe"), kNotRegular);
    EXPECT_EQ(result.err, listing({"  +  d/pipe"}) + apply_output(1, {{1, warning}}));
  }
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// Names exFAT cannot store, in a file's name and a directory's: the warning
// says so; below the refused directory the missing parent is what it is.
TEST(Names, NamesTheTargetCannotStoreSaySo) {
  REQUIRE_ROOT("mount an exFAT image");
  Fixture f(Where::Exfat);
  if (!f.skip_reason.empty()) GTEST_SKIP() << f.skip_reason;
  write_file(f.src + "/a:b", "colon\n");
  write_file(f.src + "/why?", "question\n");
  write_file(f.src + "/x|y/f", "below\n");
  write_file(f.src + "/caf\xe9", "not UTF-8\n");
  write_file(f.src + "/plain", "plain\n");
  RunResult result = f.backup();
  EXPECT_EQ(result.status, 0);
  auto copy = [&](const std::string& shown, const std::string& error) {
    return copy_warning(in_quotes(f.src + "/" + shown), in_quotes(f.dst + "/" + shown), error);
  };
  for (const std::string& warning :
       {copy("a:b", kNameNotStored), copy("why?", kNameNotStored), copy("caf\\xE9", kNameNotStored),
        create_warning(in_quotes(f.dst + "/x|y"), kNameNotStored),
        copy("x|y/f", "No such file or directory (os error 2)")}) {
    EXPECT_NE(result.err.find(warning), std::string::npos) << warning << "\nin:\n" << result.err;
  }
  EXPECT_EQ(count_of(result.err, "[warn]"), 5u) << result.err;
  EXPECT_EQ(read_file(f.dst + "/plain"), "plain\n");
}

}  // namespace
}  // namespace dorvex::test
