/*
 * Tells whether a test runs as root and sheds that privilege.
 */
#include "support/privileges.h"

#include <grp.h>
#include <unistd.h>

namespace dorvex::test {

bool is_root() {
  return ::geteuid() == 0;
}

std::string needs_root(const std::string& need) {
  return "needs root to " + need;
}

bool drop_root() {
  if (!is_root()) return true;
  // Groups and gid go before the uid, since without root they could no longer be changed.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

std::vector<std::string> unprivileged_prefix() {
  if (!is_root()) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

}  // namespace dorvex::test
