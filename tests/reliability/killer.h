// Kills a run with SIGKILL on entry to an exact system call. The child
// installs a seccomp filter that hands the file-system calls to us (user
// notification) and then runs the program; we count the calls per name, as
// strace's inject=NAME:signal=KILL:when=K does, and either let each one go
// on or send SIGKILL while the call has not started yet. Only the watched
// calls stop, so a kill point costs microseconds instead of the tens of
// seconds a ptrace stop on every call costs on a few thousand files.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/seccomp.h"

namespace dorvex::reliability {

struct WatchedCall {
  int nr;
  const char* name;
};

inline const std::vector<WatchedCall>& watched_calls() {
  static const std::vector<WatchedCall> calls = {
      {SYS_openat, "openat"},
      {SYS_read, "read"},
      {SYS_write, "write"},
      {SYS_close, "close"},
      {SYS_newfstatat, "newfstatat"},
      {SYS_fstat, "fstat"},
      {SYS_statx, "statx"},
      {SYS_getdents64, "getdents64"},
      {SYS_copy_file_range, "copy_file_range"},
      {SYS_sendfile, "sendfile"},
      {SYS_fchmod, "fchmod"},
      {SYS_fchmodat, "fchmodat"},
      {SYS_linkat, "linkat"},
      {SYS_renameat, "renameat"},
      {SYS_renameat2, "renameat2"},
      {SYS_mkdirat, "mkdirat"},
      {SYS_unlinkat, "unlinkat"},
      {SYS_ftruncate, "ftruncate"},
      {SYS_fsync, "fsync"},
      {SYS_fdatasync, "fdatasync"},
      {SYS_syncfs, "syncfs"},
      {SYS_lseek, "lseek"},
      {SYS_pread64, "pread64"},
      {SYS_pwrite64, "pwrite64"},
#ifdef SYS_open
      {SYS_open, "open"},
      {SYS_mkdir, "mkdir"},
      {SYS_unlink, "unlink"},
      {SYS_rmdir, "rmdir"},
      {SYS_rename, "rename"},
      {SYS_link, "link"},
      {SYS_stat, "stat"},
      {SYS_lstat, "lstat"},
#endif
  };
  return calls;
}

inline std::string call_name(int nr) {
  for (const WatchedCall& call : watched_calls()) {
    if (call.nr == nr) return call.name;
  }
  return "syscall " + std::to_string(nr);
}

inline bool is_removal(int nr) {
#ifdef SYS_unlink
  if (nr == SYS_unlink || nr == SYS_rmdir) return true;
#endif
  return nr == SYS_unlinkat;
}

struct SeenCall {
  int nr;
  size_t ordinal;  // 1-based among the calls of this number
  uint64_t arg0;
};

// What to do: with `kill_nr` set, kill on entry to its `kill_ordinal`-th
// call; with `kill_below` set, kill on entry to the first removal (unlink,
// unlinkat, rmdir) of that path or of anything below it.
struct KillPlan {
  int kill_nr = -1;
  size_t kill_ordinal = 0;
  std::string kill_below;
  // Kill on entry to the confirmation read (a read of descriptor 0).
  bool kill_at_confirmation = false;
  // Runs once while the program waits on its confirmation read (between
  // the diff and the apply), before the read goes on.
  std::function<void()> at_confirmation = {};
  // The signal sent at the kill point; one the program handles lets the
  // supervision go on serving its calls until it ends. With 0 no signal is
  // sent and the call goes on: the kill point only runs `at_kill`.
  int signal = SIGKILL;
  // Runs at the kill point, just before the signal is sent.
  std::function<void()> at_kill = {};
  // The program cannot make unnamed files (O_TMPFILE), as on some file
  // systems: every copy goes through a named temporary file.
  bool refuse_unnamed_files = false;
  // Runs in the child just before it executes the program.
  std::function<void()> before_exec = {};
};

struct Supervised {
  std::vector<SeenCall> calls;  // every watched call that was let through
  bool killed = false;
  int status = -1;  // exit status when the program ended by itself
  bool setup_failed = false;
  bool timed_out = false;
  int signal = 0;  // the signal that ended the program, if any
};

namespace killer_detail {

inline bool send_fd(int socket, int fd) {
  char data = 0;
  iovec io{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(socket, &msg, 0) == 1;
}

inline int receive_fd(int socket) {
  char data;
  iovec io{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(socket, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

inline int install_filter() {
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const WatchedCall& call : watched_calls()) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.nr), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

inline std::string read_link(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

inline std::string read_string(pid_t pid, uint64_t address) {
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {};
  char buffer[4096] = {};
  ssize_t n = pread(mem, buffer, sizeof buffer - 1, static_cast<off_t>(address));
  close(mem);
  return n > 0 ? std::string(buffer) : std::string();
}

// The absolute path a removal call names.
inline std::string removal_path(pid_t pid, const seccomp_data& data) {
  bool at = static_cast<int>(data.nr) == SYS_unlinkat;
  std::string path = read_string(pid, data.args[at ? 1 : 0]);
  if (path.empty() || path[0] == '/') return path;
  int dir = at ? static_cast<int>(data.args[0]) : AT_FDCWD;
  std::string proc = "/proc/" + std::to_string(pid);
  std::string base =
      read_link(dir == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dir));
  return base + "/" + path;
}

inline bool below(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

// Hands each notification over on the same CPU (Linux 6.6 and later); on
// older kernels every call costs a cross-CPU wake-up instead.
inline void wake_synchronously(int listener) {
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
  unsigned long long flags = 1;  // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, flags);
}

[[noreturn]] inline void exec_child(const std::vector<std::string>& argv, int socket, int stdin_fd,
                                    const std::string& stderr_path, const KillPlan& plan) {
  dup2(stdin_fd, 0);
  int null_fd = open("/dev/null", O_WRONLY);
  int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(null_fd, 1);
  dup2(err_fd, 2);
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  char env_path[] = "PATH=/usr/bin:/bin";
  char* env[] = {env_path, nullptr};
  if (plan.before_exec) plan.before_exec();
  if (plan.refuse_unnamed_files && !test::refuse_openat_with(O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP))
    _exit(126);
  int listener = install_filter();
  if (listener < 0 || !send_fd(socket, listener)) _exit(126);
  execve(args[0], args.data(), env);
  _exit(127);
}

}  // namespace killer_detail

// Runs `argv` (argv[0] a full path) with "\n" on standard input, standard
// error into `stderr_path`, under the plan. Logs every watched call it lets
// through.
inline Supervised supervise(const std::vector<std::string>& argv, const KillPlan& plan,
                            const std::string& stderr_path = "/dev/null") {
  using namespace killer_detail;
  Supervised result;
  int sockets[2], input[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 ||
      pipe2(input, O_CLOEXEC) != 0 || write(input[1], "\n", 1) != 1) {
    result.setup_failed = true;
    return result;
  }
  close(input[1]);
  pid_t pid = fork();
  if (pid == 0) exec_child(argv, sockets[1], input[0], stderr_path, plan);
  close(sockets[1]);
  close(input[0]);
  int listener = receive_fd(sockets[0]);
  close(sockets[0]);
  if (listener >= 0) wake_synchronously(listener);
  std::map<int, size_t> counts;
  bool confirmed = false;
  while (listener >= 0) {
    pollfd poll_fd{listener, POLLIN, 0};
    int ready = poll(&poll_fd, 1, 120000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {  // hung: end it rather than the test
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    if (ready < 0 || (poll_fd.revents & (POLLHUP | POLLERR))) break;
    seccomp_notif request{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      break;
    }
    int nr = static_cast<int>(request.data.nr);
    size_t ordinal = ++counts[nr];
    bool kill_now = (nr == plan.kill_nr && ordinal == plan.kill_ordinal) ||
                    (plan.kill_at_confirmation && nr == SYS_read && request.data.args[0] == 0) ||
                    (!plan.kill_below.empty() && is_removal(nr) &&
                     below(removal_path(request.pid, request.data), plan.kill_below));
    if (kill_now && plan.at_kill) plan.at_kill();
    if (kill_now && plan.signal != 0) {
      kill(pid, plan.signal);
      result.killed = plan.signal == SIGKILL;
      continue;
    }
    if (plan.at_confirmation && nr == SYS_read && request.data.args[0] == 0 && !confirmed) {
      confirmed = true;
      plan.at_confirmation();
    }
    result.calls.push_back({nr, ordinal, request.data.args[0]});
    seccomp_notif_resp response{};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  if (listener < 0) result.setup_failed = true;
  if (listener >= 0) close(listener);
  if (!result.killed && listener >= 0 && result.calls.empty()) result.setup_failed = true;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  if (result.signal == SIGKILL) result.killed = true;
  return result;
}

}  // namespace dorvex::reliability
