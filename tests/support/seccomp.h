// Makes one system call fail for this process and whatever it executes, the
// way an old kernel or a container's seccomp profile refuses it.
#pragma once

namespace dorvex::test {

// Installs a seccomp filter under which system call `nr` fails with `error`.
// Irreversible: call it in a child process. False when it cannot be set up.
bool refuse_syscall(long nr, int error);

// The same for openat with any of the bits `flags` set, e.g. O_TMPFILE as
// a file system without unnamed files refuses it.
bool refuse_openat_with(unsigned flags, int error);

}  // namespace dorvex::test
