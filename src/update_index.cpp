#include "update_index.h"

namespace dorvex {
// Placeholder.
Result<ChangeList> perform_index_diff(const std::string&, const std::string&) {
  return ChangeList{};
}
}  // namespace dorvex
