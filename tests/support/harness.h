// End-to-end harness: runs a program with given argv, env and stdin bytes,
// captures both output streams and the exit status, with a timeout.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dorvex::test {

struct RunOptions {
  // Arguments after argv[0].
  std::vector<std::string> args;
  // The program to run; the built dorvex by default.
  std::string program = DORVEX_BIN;
  // argv[0]; the program path by default.
  std::optional<std::string> argv0;
  // Words put before the program (e.g. {"setpriv", "--reuid=65534", ...} or
  // {"strace", "-f", ...}); the first word is looked up on PATH.
  std::vector<std::string> prefix;
  // The whole environment, "KEY=value" each. A plain, unstyled one by default.
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=dumb"};
  // Bytes fed to standard input, then closed (unless keep_stdin_open).
  std::string stdin_bytes;
  // Leave standard input open (and empty) until the process ends.
  bool keep_stdin_open = false;
  // Start the program with descriptor 2 (or 0) closed.
  bool close_stderr = false;
  bool close_stdin = false;
  // Give the program a standard error whose reader has already gone (EPIPE).
  bool broken_stderr = false;
  // Runs in the child after its standard streams are set, just before the
  // exec (a seccomp filter, another standard input); false ends the child
  // with status 125.
  std::function<bool()> before_exec;
  std::chrono::milliseconds timeout{60000};
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended the process, if any
  bool timed_out = false;
};

RunResult run(const RunOptions& options);

// Whether strace can trace a program here (it is missing, or ptrace is
// refused, in some containers).
bool strace_can_trace();

// Shorthand: dorvex with these arguments and stdin bytes.
RunResult run_dorvex(std::vector<std::string> args, std::string stdin_bytes = "");

}  // namespace dorvex::test
