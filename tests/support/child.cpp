/*
 * Runs a function in a forked child and carries its text back over a pipe. The child writes the
 * text and leaves, while the parent reads to end of file and then reaps it for the status. The
 * re-run of a test builds on this with a body that execs the test binary, so there only the status
 * counts.
 */
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dorvex::test {

namespace {

// RUN_ALL_TESTS returns 0 or 1, so neither value is mistaken for a test result. 77 becomes
// nullopt; 78 reaches the caller as a status.
constexpr int kPrepareRefused = 77;
constexpr int kExecFailed = 78;

// Leaves by _exit, so the forked copy runs no atexit handlers and flushes no stdio buffers
// inherited from the parent.
[[noreturn]] void finish_child(int out_fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t put = ::write(out_fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ::_exit(3);
    done += static_cast<size_t>(put);
  }
  ::_exit(0);
}

std::string read_until_closed(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// Resolved before a child covers /proc.
std::string this_binary() {
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

ChildResult in_child(const std::function<std::string()>& body) {
  ChildResult result;
  int pipe_fds[2];
  // Close-on-exec drops the write end when a body execs, so the parent's read ends there.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::alarm(120);
    finish_child(pipe_fds[1], body());
  }
  ::close(pipe_fds[1]);
  // Read before waiting: a child whose text overfills the pipe blocks in write until it is
  // drained.
  result.output = read_until_closed(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::optional<int> rerun_current_test(const char* inner_env, const std::function<bool()>& prepare) {
  std::string self = this_binary();
  std::string filter = "--gtest_filter=" + current_test_name();
  ChildResult inner = in_child([&]() -> std::string {
    if (!prepare()) ::_exit(kPrepareRefused);
    ::setenv(inner_env, "1", 1);
    ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(kExecFailed);
  });
  if (inner.status == kPrepareRefused) return std::nullopt;
  return inner.status;
}

}  // namespace dorvex::test
