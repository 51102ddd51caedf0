#include "apply_indexchanges.h"

namespace dorvex {
// Placeholder.
Status apply_indexchanges(const std::string&, const std::string&,
                          const std::optional<std::string>&, const ChangeList&) {
  return {};
}
}  // namespace dorvex
