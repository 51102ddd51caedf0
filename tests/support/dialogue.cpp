/*
 * Holds a scripted conversation with a program over two pipes or one pseudo terminal. The parent
 * forks, the child puts its ends on the standard streams and execs, and the parent then collects
 * what is shown until the cue turns up. At that point it runs the first hook, sends the answer and
 * runs the second hook, and goes on reading until the program closes its side or 60 seconds have
 * passed. The child is reaped last, for its status or signal.
 */
#include "support/dialogue.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace dorvex::test {

namespace {

[[noreturn]] void exec_with(const Dialogue& dialogue, int in_fd, int err_fd) {
  // Only a session leader without a controlling terminal can take one through TIOCSCTTY, so the
  // new session comes first.
  setsid();
  if (dialogue.on_terminal) ioctl(in_fd, TIOCSCTTY, 0);
  dup2(in_fd, 0);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(err_fd, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  std::vector<std::string> words = {dialogue.program};
  words.insert(words.end(), dialogue.args.begin(), dialogue.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
  char term[] = "TERM=dumb";
  char* env[] = {path, term, nullptr};
  execve(dialogue.program.c_str(), argv.data(), env);
  _exit(127);
}

// The two ends the test keeps: where it writes the answer and where it
// reads what the run shows (one descriptor on a terminal).
struct Ends {
  int answer = -1;
  int shown = -1;
};

}  // namespace

RunResult converse(const Dialogue& dialogue) {
  RunResult result;
  int child_in = -1;
  int child_err = -1;
  Ends ends;
  if (dialogue.on_terminal) {
    int master = -1;
    if (openpty(&master, &child_in, nullptr, nullptr, nullptr) != 0) return result;
    child_err = child_in;
    ends = {master, master};
  } else {
    int in[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    child_in = in[0];
    child_err = err[1];
    ends = {in[1], err[0]};
  }
  pid_t pid = fork();
  if (pid == 0) exec_with(dialogue, child_in, child_err);
  close(child_in);
  // On a terminal both names hold the same descriptor, which must be closed once. The parent's
  // copies have to go, or the reads below would never meet the end.
  if (child_err != child_in) close(child_err);
  bool answered = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{ends.shown, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(ends.shown, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A terminal reports this as an error (EIO) where a pipe returns 0, so both end the loop.
    if (got <= 0) break;  // the run closed its side
    result.err.append(buffer, static_cast<size_t>(got));
    std::string cue = dialogue.cue;
    // The terminal shows "go\n" as "go\r\n", so the cue's last newline is widened to match.
    if (dialogue.on_terminal && cue.ends_with('\n')) cue = cue.substr(0, cue.size() - 1) + "\r\n";
    // Searches all the text so far, since a cue can be split between two reads.
    if (!answered && result.err.find(cue) != std::string::npos) {
      answered = true;
      if (dialogue.at_cue) dialogue.at_cue();
      (void)!write(ends.answer, dialogue.answer.data(), dialogue.answer.size());
      if (dialogue.after_answer) dialogue.after_answer();
      if (!dialogue.on_terminal) close(ends.answer);
    }
  }
  // Over pipes an answered run has closed this end already; on a terminal this one close covers
  // both ends.
  if (!answered || dialogue.on_terminal) close(ends.answer);
  if (ends.shown != ends.answer) close(ends.shown);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

}  // namespace dorvex::test
