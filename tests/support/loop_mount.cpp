/*
 * Builds a mounted file system in steps: a sparse image, a loop device over it, the mkfs, then a
 * kernel or FUSE mount. The constructor runs them in that order and stops at the first failure,
 * whose text is kept as the skip reason; tmpfs is mounted directly and skips them all. External
 * programs go through one runner that returns their status and output. The destructor undoes the
 * work in reverse, unmounting before it detaches the device.
 */
#include "support/loop_mount.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/privileges.h"

namespace dorvex::test {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Serves both the lookup in find_tool and the PATH given to the tools, so the sbin directories
// count even when the test's own PATH lacks them.
constexpr const char* kToolPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct ToolRun {
  int status = -1;  // exit status, -1 when it could not start or was killed
  std::string output;
};

// The tool's full path on kToolPath, or empty.
std::string find_tool(const std::string& name) {
  std::string_view dirs = kToolPath;
  while (!dirs.empty()) {
    // For "/a:/b" the first round tries /a/name and leaves "/b". The next finds no colon, so
    // substr takes the whole rest and dirs becomes empty, which ends the loop.
    size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
  }
  return {};
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t got;
  // The tool wrote through duplicates of this descriptor, which share its offset, so it stands at
  // the end of the output until rewound.
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(got));
  return out;
}

// Runs a tool to its end with both outputs in one scratch file: a FUSE driver
// leaves a daemon holding them, so reading a pipe to its end would wait for
// the unmount.
ToolRun run_tool(const std::vector<std::string>& argv) {
  ToolRun result;
  int out = memfd_create("tool-output", MFD_CLOEXEC);
  if (out < 0) return result;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::string path_var = std::string("PATH=") + kToolPath;
  char* env[] = {path_var.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // execve searches no PATH, so argv[0] must already be a full path, as resolve_tool leaves it.
    // If the exec fails, the status is 127.
    execve(args[0], args.data(), env);
    _exit(127);
  }
  int wstatus = 0;
  // The pid check matters when fork failed: waitpid(-1) would wait for any child of the test
  // process. The status then stays -1.
  while (pid > 0 && waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (pid > 0 && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.output = read_all(out);
  close(out);
  return result;
}

std::string describe_failure(const std::vector<std::string>& argv, const ToolRun& run) {
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  return command + " failed (status " + std::to_string(run.status) + "): " + run.output;
}

// The mkfs (or mount helper) command line before its device argument.
std::vector<std::string> mkfs_command(FsKind kind) {
  switch (kind) {
    case FsKind::ext4:
      return {"mkfs.ext4", "-q", "-F"};
    case FsKind::xfs:
      return {"mkfs.xfs", "-q", "-f"};
    case FsKind::btrfs:
      return {"mkfs.btrfs", "-q", "-f"};
    case FsKind::exfat:
      return {"mkfs.exfat"};
    case FsKind::ntfs:
    case FsKind::ntfs_ignore_case:
      return {"mkfs.ntfs", "-Q", "-F", "-q"};
    // Not reached from the constructor, which mounts tmpfs before run_mkfs. An empty list must not
    // go to resolve_tool, which reads argv[0].
    case FsKind::tmpfs:
      break;
  }
  return {};
}

// FUSE drivers, run as `driver device mountpoint`; empty for kernel mounts.
std::vector<std::string> fuse_command(FsKind kind) {
  switch (kind) {
    case FsKind::exfat:
      return {"mount.exfat-fuse"};
    case FsKind::ntfs:
      return {"ntfs-3g"};
    case FsKind::ntfs_ignore_case:
      return {"lowntfs-3g", "-o", "ignore_case"};
    default:
      return {};
  }
}

uint64_t default_size(FsKind kind) {
  switch (kind) {
    case FsKind::xfs:
      return 320 * kMiB;  // the smallest xfs that mkfs.xfs accepts is 300 MiB
    case FsKind::btrfs:
      return 256 * kMiB;
    default:
      return 64 * kMiB;
  }
}

// Replaces argv[0] by its full path; false (with the reason) when missing.
bool resolve_tool(std::vector<std::string>& argv, std::string& reason) {
  std::string path = find_tool(argv[0]);
  if (path.empty()) {
    reason = argv[0] + " is not installed";
    return false;
  }
  argv[0] = path;
  return true;
}

bool is_mount_point(const std::string& dir) {
  struct stat self, parent;
  // From the root of a mount, ".." leads to the directory above it on the outer file system, so
  // differing device numbers show that something is mounted here.
  return stat(dir.c_str(), &self) == 0 && stat((dir + "/..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

}  // namespace

const FsTraits& traits(FsKind kind) {
  // Indexed by the enumerator's value, so the rows must keep the order of FsKind: exfat is 4 and
  // takes the fifth row. For kernel mounts the name is also the type passed to mount, so it can't
  // be reworded freely.
  static const FsTraits table[] = {
      {"tmpfs", true, true, false},
      {"ext4", true, true, false},
      {"xfs", true, true, false},
      {"btrfs", true, true, false},
      {"exfat", false, false, true},
      {"ntfs", false, true, false},
      {"ntfs-ignore-case", false, true, true},
  };
  return table[static_cast<int>(kind)];
}

LoopMount::LoopMount(FsKind kind, uint64_t size_bytes) : kind_(kind) {
  mount_point_ = scratch_ / "mnt";
  if (!is_root()) {
    skip_reason_ = needs_root("mount a file system");
    return;
  }
  if (mkdir(mount_point_.c_str(), 0755) != 0) {
    skip_reason_ = "mkdir " + mount_point_ + ": " + std::strerror(errno);
    return;
  }
  if (size_bytes == 0) size_bytes = default_size(kind);
  if (kind == FsKind::tmpfs) {
    std::string options = "size=" + std::to_string(size_bytes) + ",mode=755";
    if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      skip_reason_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    is_mounted_ = true;
    return;
  }
  // Each step sets skip_reason_ before it returns false, and mounted() goes by that text being
  // empty. A device attached before a later step failed stays in device_, and the destructor still
  // detaches it.
  if (!make_image(size_bytes) || !attach_loop() || !run_mkfs() || !mount_it()) return;
  is_mounted_ = true;
}

LoopMount::~LoopMount() {
  // The file system goes first, as it is still using the device. scratch_ is a member, so it is
  // destroyed after this body, with the image and the mount point.
  unmount();
  if (!device_.empty()) run_tool({find_tool("losetup"), "-d", device_});
}

bool LoopMount::make_image(uint64_t size_bytes) {
  image_ = scratch_ / "image";
  int fd = open(image_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // ftruncate sets the length without writing data, so the image takes up blocks only as they are
  // used.
  bool sized = fd >= 0 && ftruncate(fd, off_t(size_bytes)) == 0;
  // The reason is built before the close below, which could overwrite errno.
  if (!sized) skip_reason_ = "make image " + image_ + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return sized;
}

bool LoopMount::attach_loop() {
  std::vector<std::string> argv = {"losetup", "--find", "--show", image_};
  if (!resolve_tool(argv, skip_reason_)) return false;
  ToolRun run = run_tool(argv);
  // Both output streams land in one text, so a zero status is not enough: the text must start with
  // a device path.
  if (run.status != 0 || run.output.rfind("/dev/", 0) != 0) {
    skip_reason_ = describe_failure(argv, run);
    return false;
  }
  // "/dev/loop3\n" becomes "/dev/loop3".
  device_ = run.output.substr(0, run.output.find('\n'));
  return true;
}

bool LoopMount::run_mkfs() {
  std::vector<std::string> argv = mkfs_command(kind_);
  if (!resolve_tool(argv, skip_reason_)) return false;
  argv.push_back(device_);
  ToolRun run = run_tool(argv);
  if (run.status != 0) skip_reason_ = describe_failure(argv, run);
  return run.status == 0;
}

bool LoopMount::mount_it() {
  std::vector<std::string> argv = fuse_command(kind_);
  if (argv.empty()) {
    if (mount(device_.c_str(), mount_point_.c_str(), traits().name, 0, nullptr) == 0) return true;
    skip_reason_ = std::string("mount ") + traits().name + ": " + std::strerror(errno);
    return false;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    skip_reason_ = "/dev/fuse is not available";
    return false;
  }
  if (!resolve_tool(argv, skip_reason_)) return false;
  argv.push_back(device_);
  argv.push_back(mount_point_);
  ToolRun run = run_tool(argv);
  // The driver's zero status is checked against the directory itself, so a mount that did not
  // appear is reported as a failure.
  if (run.status == 0 && is_mount_point(mount_point_)) return true;
  skip_reason_ = describe_failure(argv, run);
  return false;
}

void LoopMount::unmount() {
  if (!is_mounted_) return;
  // Cleared first, so a second call does nothing.
  is_mounted_ = false;
  // A FUSE daemon may still hold a file for a moment after the test closed it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Only EBUSY is tried again, 50 times at 100 ms, about 5 seconds in all; another error ends
    // the attempts.
    if (umount2(mount_point_.c_str(), 0) == 0 || errno != EBUSY) return;
    usleep(100000);
  }
  // Still busy: the mount leaves the directory tree now, and the kernel finishes once the last
  // user lets go.
  umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace dorvex::test
