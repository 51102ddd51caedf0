// Runs part of a test in a forked child, so what it changes for itself
// (privileges, limits, seccomp filters, mount namespaces) stays there.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dorvex::test {

struct ChildResult {
  int status = -1;     // exit status, or -1 when a signal ended the child
  std::string output;  // the text the body returned
};

// Runs `body` in a child and hands back the text it returns. A body may end
// the child itself with _exit(status) or replace it with exec. The child
// gets SIGALRM after two minutes, so a hang ends it rather than the suite.
ChildResult in_child(const std::function<std::string()>& body);

// Re-runs this test binary on the running test alone, in a child, after
// `prepare` set up what the test checks (a seccomp filter, a mount
// namespace). The inner run sees `inner_env` set to "1" and does the
// checks. Returns its exit status, or nothing when `prepare` was refused.
std::optional<int> rerun_current_test(const char* inner_env, const std::function<bool()>& prepare);

}  // namespace dorvex::test
