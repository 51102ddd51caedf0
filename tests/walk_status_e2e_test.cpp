// The walk's live counts: on a terminal they show under the first line while
// a slow walk runs and are gone from the screen before any other text and on
// an interrupt; on a pipe the bytes are the dialogue's alone. strace slows
// the walk: every status it takes waits 2 ms, so a few hundred entries run
// long enough for the counts to show however fast the machine is.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/harness.h"
#include "support/screen.h"
#include "support/tree.h"

namespace dorvex::test {
namespace {

const std::string kFirstLine = "performing index diff...\n";
const std::string kInfo =
    "[info] source contains index, but index will not be part of the backup.\n";
const std::string kNoChanges = "done! found no changes.\n";
const std::string kStatusWord = "compared ";

// The synchronous walk takes each status at the entry's turn; the threaded
// one takes many at once on its workers, so a delay per status slows it the
// less the more workers it has: a count meant to show uses the synchronous one.
enum class Slowed { Synchronous, Default };

std::vector<std::string> slowed_walk(Slowed engine) {
  std::vector<std::string> prefix = {"strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=newfstatat,statx,io_uring_setup,clone3,clone",
                                     "-e",
                                     "inject=newfstatat,statx:delay_exit=2000"};
  if (engine == Slowed::Synchronous) {
    prefix.insert(prefix.end(),
                  {"-e", "inject=clone3:error=ENOSYS", "-e", "inject=clone:error=EAGAIN"});
  }
  return prefix;
}

std::vector<std::string> listing_order(const std::string& dir_path) {
  std::vector<std::string> names;
  DIR* dir = opendir(dir_path.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// SOURCE holds three directories. In the order the walk lists them, the
// first and the last hold `files` empty files each and the middle one holds
// the index: the walk comes to the index after a long stretch and goes on
// for another after it. The index is brought up to date.
struct IndexInTheMiddle {
  TempDir dir;
  std::string src = dir / "src";
  std::string idx;

  explicit IndexInTheMiddle(int files) {
    for (const char* name : {"p", "q", "r"}) make_dir(src + "/" + name);
    std::vector<std::string> order = listing_order(src);
    idx = src + "/" + order.at(1) + "/idx";
    make_dir(idx);
    for (int i = 0; i < files; ++i) {
      write_file(src + "/" + order.at(0) + "/f" + std::to_string(i), "");
      write_file(src + "/" + order.at(2) + "/f" + std::to_string(i), "");
    }
    RunResult first = run_dorvex({src, idx});
    EXPECT_EQ(first.status, 0) << first.err;
  }
};

struct PtyRun {
  std::string shown;  // every byte the program wrote to the terminal
  int status = -1;
  int signal = 0;
  bool timed_out = false;
};

[[noreturn]] void exec_on_terminal(int terminal, const std::vector<std::string>& argv) {
  setsid();
  ioctl(terminal, TIOCSCTTY, 0);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  dup2(terminal, 1);
  dup2(terminal, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
  std::string term = "TERM=dumb";
  char* env[] = {path.data(), term.data(), nullptr};
  execvpe(words[0], words.data(), env);
  _exit(127);
}

// How a run is ended early: SIGINT by its key, typed on the terminal (which
// echoes it as "^C"), or any signal sent to the session's foreground.
struct Interruption {
  int signal = 0;
  bool by_key = false;
};

// Runs `argv` (looked up on PATH) as the leader of a new session whose
// terminal is a fresh pseudo-terminal `columns` wide, holding its standard
// output and error; standard input is /dev/null. With an `interruption`,
// ends it that way once `cue` has been shown.
PtyRun run_on_pty(const std::vector<std::string>& argv, unsigned short columns,
                  Interruption interruption = {}, const std::string& cue = {}) {
  PtyRun result;
  int master = -1;
  int terminal = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(&master, &terminal, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) exec_on_terminal(terminal, argv);
  close(terminal);
  bool sent = interruption.signal == 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO: nothing holds the terminal's side any more
    result.shown.append(buffer, static_cast<size_t>(got));
    if (!sent && result.shown.find(cue) != std::string::npos) {
      if (interruption.by_key) {
        EXPECT_EQ(write(master, "\x03", 1), 1);
      } else {
        kill(-pid, interruption.signal);
      }
      sent = true;
    }
  }
  close(master);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

std::vector<std::string> dorvex_command(std::vector<std::string> prefix,
                                        const std::vector<std::string>& args) {
  prefix.push_back(DORVEX_BIN);
  prefix.insert(prefix.end(), args.begin(), args.end());
  return prefix;
}

// The most columns a count took: the widest of the stretches drawn over
// one line in place (between carriage returns and line ends) that are a
// count, or the blanks that wipe one.
size_t widest_count(const std::string& shown) {
  size_t widest = 0;
  size_t start = 0;
  for (size_t i = 0; i <= shown.size(); ++i) {
    if (i < shown.size() && shown[i] != '\r' && shown[i] != '\n') continue;
    std::string_view stretch(shown.data() + start, i - start);
    if (stretch.starts_with(kStatusWord) || stretch.find_first_not_of(' ') == stretch.npos) {
      widest = std::max(widest, stretch.size());
    }
    start = i + 1;
  }
  return widest;
}

struct LiveCase {
  const char* name;
  Slowed engine;
  unsigned short columns;
};

void PrintTo(const LiveCase& c, std::ostream* out) {
  *out << c.name;
}

class LiveCount : public testing::TestWithParam<LiveCase> {};

TEST_P(LiveCount, ShowsDuringTheWalkAndTheScreenEndsAsTheTextsSay) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace cannot trace here, and it is what slows the walk";
  const LiveCase& c = GetParam();
  // Files enough on each side of the index for the count to show on both.
  IndexInTheMiddle tree(400);
  PtyRun session =
      run_on_pty(dorvex_command(slowed_walk(c.engine), {tree.src, tree.idx}), c.columns);
  ASSERT_FALSE(session.timed_out);
  EXPECT_EQ(session.status, 0) << session.shown;

  size_t info_at = session.shown.find("[info]");
  size_t done_at = session.shown.find("done!");
  ASSERT_NE(done_at, std::string::npos) << session.shown;
  size_t first_status = session.shown.find(kStatusWord);
  EXPECT_LT(first_status, info_at) << "no count before the index was reached";
  size_t status_after_info = session.shown.find(kStatusWord, info_at);
  EXPECT_LT(status_after_info, done_at) << "no count after the info line";

  // A count cut to the width cannot wrap, and wipes its line whole.
  EXPECT_LE(widest_count(session.shown), std::min<size_t>(79, c.columns - 1u));
  Screen screen(c.columns);
  screen.feed(session.shown);
  EXPECT_EQ(screen.unknown(), "");
  EXPECT_EQ(screen.text(), Screen::as_shown(kFirstLine + kInfo + kNoChanges, c.columns));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiveCount,
    testing::Values(LiveCase{"SynchronousWalkWideTerminal", Slowed::Synchronous, 100},
                    // "compared 400 entries, 0 changes" is cut to 29.
                    LiveCase{"SynchronousWalkNarrowTerminal", Slowed::Synchronous, 30}),
    [](const testing::TestParamInfo<LiveCase>& row) { return std::string(row.param.name); });

void PrintTo(const Interruption& how, std::ostream* out) {
  *out << sigabbrev_np(how.signal) << (how.by_key ? " by its key" : "");
}

class Interrupt : public testing::TestWithParam<Interruption> {};

TEST_P(Interrupt, ErasesTheCountAndEndsAsTheSignalWould) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace cannot trace here, and it is what slows the walk";
  TempDir dir;
  for (int i = 0; i < 2000; ++i) write_file(dir / ("src/a/f" + std::to_string(i)), "");
  PtyRun session =
      run_on_pty(dorvex_command(slowed_walk(Slowed::Synchronous), {dir / "src", dir / "idx"}), 80,
                 GetParam(), kStatusWord);
  ASSERT_FALSE(session.timed_out);
  EXPECT_EQ(session.signal, GetParam().signal) << session.shown;
  Screen screen(80);
  screen.feed(session.shown);
  // The key's echo goes with the count: the screen holds the texts alone.
  EXPECT_EQ(screen.text(), kFirstLine);
  EXPECT_FALSE(exists(dir / "idx"));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         testing::Values(Interruption{SIGINT, true}, Interruption{SIGINT, false},
                                         Interruption{SIGTERM, false}),
                         [](const testing::TestParamInfo<Interruption>& row) {
                           return std::string(sigabbrev_np(row.param.signal)) +
                                  (row.param.by_key ? "ByKey" : "");
                         });

TEST(PipedStandardError, GetsTheDialoguesBytesAloneFromASlowWalk) {
  if (!strace_can_trace())
    GTEST_SKIP() << "strace cannot trace here, and it is what slows the walk";
  IndexInTheMiddle tree(400);
  RunOptions options;
  options.prefix = slowed_walk(Slowed::Default);
  options.args = {tree.src, tree.idx};
  RunResult result = run(options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, kFirstLine + kInfo + kNoChanges);
  EXPECT_EQ(result.out, "");
}

// A slow disk must not leave the screen empty: the first line is out before
// the walk lists its first directory.
TEST(FirstLine, IsWrittenBeforeTheWalkListsADirectory) {
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  write_file(dir / "src/a", "1");
  std::string log_path = dir / "log";
  RunOptions options;
  options.prefix = {"strace", "-f", "-qq", "-o", log_path, "-e", "trace=write,getdents64"};
  options.args = {dir / "src", dir / "idx"};
  ASSERT_EQ(run(options).status, 0);
  std::string log = read_file(log_path);
  size_t written = log.find("write(2, \"performing index diff...\\n\"");
  size_t listed = log.find("getdents64(");
  ASSERT_NE(written, std::string::npos) << log;
  ASSERT_NE(listed, std::string::npos) << log;
  EXPECT_LT(written, listed) << log;
}

}  // namespace
}  // namespace dorvex::test
