/*
 * Tells kinds of file system apart by the f_type that fstatfs reports for a descriptor. When that
 * call fails, the pseudo check answers true while the link and FUSE checks answer false, so an
 * unknown kind counts as pseudo but otherwise as ordinary.
 */
#include "fs_kind.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <algorithm>
#include <iterator>

#include "posix_fs.h"
#include "result.h"

namespace dorvex {

namespace {

Result<decltype(statfs::f_type)> file_system_type(int fd) {
  struct statfs fs;
  if (retry_on_eintr([&] { return ::fstatfs(fd, &fs); }) != 0) return IoError::last();
  return fs.f_type;
}

}  // namespace

bool on_pseudo_file_system(int fd) {
  constexpr decltype(statfs::f_type) kConfigfsMagic = 0x62656570, kFusectlMagic = 0x65735543;
  static constexpr decltype(statfs::f_type) kPseudo[] = {
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC,      SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC, TRACEFS_MAGIC,
      BPF_FS_MAGIC,       PSTOREFS_MAGIC,      EFIVARFS_MAGIC,     SELINUX_MAGIC,
      SMACK_MAGIC,        kConfigfsMagic,      BINFMTFS_MAGIC,     kFusectlMagic};
  Result<decltype(statfs::f_type)> type = file_system_type(fd);
  // One whose kind cannot be told counts as one: it is never copied.
  if (!type.ok()) return true;
  return std::find(std::begin(kPseudo), std::end(kPseudo), type.value()) != std::end(kPseudo);
}

bool on_file_system_without_links(int fd) {
  Result<decltype(statfs::f_type)> type = file_system_type(fd);
  // vfat mounts report MSDOS_SUPER_MAGIC as well, so this one value covers them.
  return type.ok() && (type.value() == MSDOS_SUPER_MAGIC || type.value() == EXFAT_SUPER_MAGIC);
}

bool on_fuse(int fd) {
  constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;
  struct statfs fs;
  // Block-device FUSE mounts report this same value, whereas the kernel's own exFAT driver reports
  // EXFAT_SUPER_MAGIC and does not match.
  return retry_on_eintr([&] { return ::fstatfs(fd, &fs); }) == 0 && fs.f_type == kFuseSuperMagic;
}

}  // namespace dorvex
