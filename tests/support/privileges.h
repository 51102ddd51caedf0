// What only root may do in a test, and how a test meets file modes whether
// it runs as root or not (root passes every permission check).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dorvex::test {

// The unprivileged user a root run drops to.
inline constexpr uid_t kNobody = 65534;

bool is_root();

// The reason a test printed when it skips: "needs root to " + need.
std::string needs_root(const std::string& need);

// Skips the running test unless it runs as root. `need` names what only
// root may do, as in REQUIRE_ROOT("mount a tmpfs").
#define REQUIRE_ROOT(need)         \
  if (::dorvex::test::is_root()) { \
  } else                           \
    GTEST_SKIP() << ::dorvex::test::needs_root(need)

// Drops this process to uid and gid 65534 without supplementary groups when
// it runs as root; an ordinary user is bound by file modes already. False
// when the drop failed. Irreversible: call it in a child process.
bool drop_root();

// Words put before a program (RunOptions::prefix) so that file modes bind
// it: setpriv to uid 65534 when root, nothing otherwise.
std::vector<std::string> unprivileged_prefix();

}  // namespace dorvex::test
