/*
 * Runs a program to its end with all three standard streams on pipes. The parent forks, the child
 * arranges its streams and execs, and one poll loop feeds the input while it collects both
 * outputs, so neither output can fill up unread while the other is waited on. When the loop runs
 * out of time the child is killed, and in either case it is then reaped for its exit status or
 * signal. The two shorthands at the end only fill in options for this same path.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dorvex::test {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void exec_child(const RunOptions& options, int in_fd, int out_fd, int err_fd) {
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // The copies on 0 to 2 carry no close-on-exec flag and survive the exec. This comes before
  // before_exec, so descriptors that the hook opens are not swept away.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (options.close_stdin) close(0);
  if (options.close_stderr) close(2);
  if (options.broken_stderr) {
    int broken[2];
    if (pipe(broken) == 0) {
      dup2(broken[1], 2);
      close(broken[0]);
      close(broken[1]);
    }
  }
  if (options.before_exec && !options.before_exec()) _exit(125);
  // With prefix {"strace", "-f"}, program P and args {"a"}, argv becomes strace -f P a and path is
  // "strace". argv0 has an effect only without a prefix.
  std::vector<std::string> argv = options.prefix;
  std::string path = options.prefix.empty() ? options.program : options.prefix.front();
  if (options.prefix.empty()) {
    argv.push_back(options.argv0.value_or(options.program));
  } else {
    argv.push_back(options.program);
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = options.env;
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  if (options.prefix.empty()) {
    execve(path.c_str(), argv_c.data(), env_c.data());
  } else {
    // Searches the PATH of the calling process, not the one in options.env, which only the new
    // program sees.
    execvpe(path.c_str(), argv_c.data(), env_c.data());
  }
  _exit(127);
}

// Moves bytes between the child's pipes until both outputs close or time runs out.
bool pump(const RunOptions& options, pid_t pid, int in_fd, int out_fd, int err_fd,
          RunResult& result) {
  size_t in_pos = 0;
  bool in_open = true;
  // With nothing to send, the program meets the end of its input at once.
  if (options.stdin_bytes.empty() && !options.keep_stdin_open) {
    close(in_fd);
    in_open = false;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_outputs = 2;
  while (open_outputs > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // An output that has closed is left at -1, an entry poll skips with revents 0.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // Polled only while bytes remain: an idle pipe with room is always writable, so poll would
    // return at once and the loop would spin.
    bool want_in = in_open && in_pos < options.stdin_bytes.size();
    int n = poll(fds, want_in ? 3 : 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
        --open_outputs;
      }
    }
    if (want_in && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put =
          write(in_fd, options.stdin_bytes.data() + in_pos, options.stdin_bytes.size() - in_pos);
      if (put > 0) in_pos += static_cast<size_t>(put);
      // The reader is gone (EPIPE, for one), so the rest counts as sent and the outputs are still
      // read to their end.
      if (put < 0 && errno != EINTR && errno != EAGAIN) in_pos = options.stdin_bytes.size();
      if (in_pos == options.stdin_bytes.size() && !options.keep_stdin_open) {
        close(in_fd);
        in_open = false;
      }
    }
  }
  if (in_open) close(in_fd);
  (void)pid;
  return true;
}

}  // namespace

RunResult run(const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) exec_child(options, in_pipe[0], out_pipe[1], err_pipe[1]);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A program may exit without reading its input; the write in pump must then fail with EPIPE
  // rather than kill the test process.
  signal(SIGPIPE, SIG_IGN);
  RunResult result;
  if (!pump(options, pid, in_pipe[1], out_pipe[0], err_pipe[0], result)) {
    result.timed_out = true;
    kill(pid, SIGKILL);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

bool strace_can_trace() {
  RunOptions options;
  options.program = "/bin/true";
  options.prefix = {"strace", "-f", "-qq", "-o", "/dev/null"};
  // strace passes on the status of /bin/true, so 0 means it traced; a missing strace gives 127
  // from exec_child.
  return run(options).status == 0;
}

RunResult run_dorvex(std::vector<std::string> args, std::string stdin_bytes) {
  RunOptions options;
  options.args = std::move(args);
  options.stdin_bytes = std::move(stdin_bytes);
  return run(options);
}

}  // namespace dorvex::test
