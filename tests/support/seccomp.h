// Makes one system call fail for this process and whatever it executes, the
// way an old kernel or a container's seccomp profile refuses it.
#pragma once

namespace dorvex::test {

// Installs a seccomp filter under which system call `nr` fails with `error`.
// Irreversible: call it in a child process. False when it cannot be set up.
bool refuse_syscall(long nr, int error);

}  // namespace dorvex::test
