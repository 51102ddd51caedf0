// What kind of file system holds a descriptor, for what that kind cannot do
// or does not mean. Part of the POSIX layer.
#pragma once

namespace dorvex {

// Whether `fd` lies on a file system the kernel makes up from its own state
// (procfs, sysfs, debugfs, ...): its files are views of the running system,
// which change by themselves and may show what a file mode would not.
bool on_pseudo_file_system(int fd);

// Whether the file system that holds `fd` has no symbolic links at all (FAT,
// exFAT), where creating one is refused with EPERM.
bool on_file_system_without_links(int fd);

// Whether `fd` lies on a FUSE mount, whose servers may not pass a syncfs on
// to the disk (exFAT, NTFS, sshfs), so each file is synced instead.
bool on_fuse(int fd);

}  // namespace dorvex
