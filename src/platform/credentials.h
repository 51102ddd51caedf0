// What the running process may do beyond the file modes.
#pragma once

namespace dorvex {

// Whether this process reads files their modes would keep from its user:
// it runs as root (euid 0), or holds CAP_DAC_READ_SEARCH or
// CAP_DAC_OVERRIDE in its effective set. Asked once; the answer holds for
// the whole run.
bool reads_past_file_modes();

}  // namespace dorvex
