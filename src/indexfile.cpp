#include "indexfile.h"

namespace dorvex {
// Placeholder.
IndexFile IndexFile::new_from_metadata(const struct stat& st) {
  return IndexFile{static_cast<uint64_t>(st.st_size), std::nullopt};
}
std::string IndexFile::save() const { return "Len=" + std::to_string(Len) + "\n"; }
Result<IndexFile, FormatError> IndexFile::load(std::string_view) { return IndexFile{}; }
Result<IndexFileRead> IndexFile::from_path(const std::string&) { return IoError::from_errno(2); }
Result<IndexFileRead> IndexFile::from_path_at(int, const char*) { return IoError::from_errno(2); }
}  // namespace dorvex
