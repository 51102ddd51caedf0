/*
 * Makes chosen system calls fail by loading small BPF programs into the kernel. Each program reads
 * the call number, tests it and returns an errno or lets the call through. Both refusing functions
 * hand theirs to install.
 */
#include "support/seccomp.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace dorvex::test {

namespace {

// An unprivileged process may load a filter only after no_new_privs is set, so that comes first.
bool install(struct sock_filter* filter, size_t length) {
  struct sock_fprog program = {static_cast<unsigned short>(length), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

bool refuse_syscall(long nr, int error) {
  // Jump offsets count skipped instructions: a match skips 0 and is refused, another number skips
  // 1 and is allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xFFFF)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install(filter, std::size(filter));
}

bool refuse_openat_with(unsigned flags, int error) {
  // The low half of the flags argument (little-endian).
  constexpr unsigned kFlagsArgument = offsetof(struct seccomp_data, args) + 2 * sizeof(uint64_t);
  // Other calls skip 3, straight to the allow; for openat, one bit shared with `flags` is enough
  // to refuse.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsArgument),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xFFFF)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install(filter, std::size(filter));
}

}  // namespace dorvex::test
