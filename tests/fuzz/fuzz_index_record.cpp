// Feeds arbitrary file contents to the index record reader (everything
// after the read) and checks that each record it accepts saves and reads
// back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "indexfile.h"
#include "platform/utf8.h"

namespace {

using namespace dorvex;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<IndexFileRead> read = IndexFile::from_bytes(bytes);
  check(read.ok() == is_valid_utf8(bytes));
  if (!read) return 0;
  const IndexFile* record = std::get_if<IndexFile>(&read.value());
  if (!record) return 0;
  Result<IndexFileRead> again = IndexFile::from_bytes(record->save());
  check(again.ok() && std::holds_alternative<IndexFile>(again.value()));
  check(std::get<IndexFile>(again.value()) == *record);
  return 0;
}
