#include "repr_file.h"

namespace dorvex {
// Placeholder.
Result<KeyValueMap, FormatError> KeyValueMap::load(std::string_view) { return KeyValueMap{}; }
std::string KeyValueMap::save() const { return {}; }
}  // namespace dorvex
