#include "credentials.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace dorvex {

namespace {

bool holds_in_effective_set(const __user_cap_data_struct (&data)[2], int capability) {
  return (data[capability / 32].effective & (uint32_t{1} << (capability % 32))) != 0;
}

// A kernel that does not answer counts as granting everything: the answer
// only ever makes the backup more careful.
bool ask_kernel() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  return holds_in_effective_set(data, CAP_DAC_READ_SEARCH) ||
         holds_in_effective_set(data, CAP_DAC_OVERRIDE);
}

}  // namespace

bool reads_past_file_modes() {
  static const bool privileged = ask_kernel();
  return privileged;
}

}  // namespace dorvex
