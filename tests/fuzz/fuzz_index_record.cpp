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
  check(read.ok());
  // Bytes that are not UTF-8 are never taken for a record or a crash leftover.
  if (!is_valid_utf8(bytes)) check(std::holds_alternative<NotIndexRecord>(read.value()));
  const IndexFile* record = std::get_if<IndexFile>(&read.value());
  if (!record) return 0;
  Result<IndexFileRead> again = IndexFile::from_bytes(record->save());
  check(again.ok() && std::holds_alternative<IndexFile>(again.value()));
  check(std::get<IndexFile>(again.value()) == *record);
  return 0;
}
