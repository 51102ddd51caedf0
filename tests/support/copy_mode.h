// Which way the apply's copies are made in a test run: the suites of the
// apply run once as the program makes them (on worker threads, ahead of
// each commit) and once with DORVEX_TEST_COPY_WORKERS=0 (every copy on the
// calling thread, in list order), registered so in tests/CMakeLists.txt.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace dorvex::test {

inline std::optional<unsigned> copy_workers_under_test() {
  const char* value = std::getenv("DORVEX_TEST_COPY_WORKERS");
  if (!value || !*value) return std::nullopt;
  return static_cast<unsigned>(std::strtoul(value, nullptr, 10));
}

}  // namespace dorvex::test
