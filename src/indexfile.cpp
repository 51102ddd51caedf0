#include "indexfile.h"

#include <unistd.h>

#include <cerrno>

#include "platform/decimal.h"
#include "platform/posix_fs.h"
#include "platform/utf8.h"

namespace dorvex {

namespace {

// Holds every record `save` writes (two keys of at most 20 digits), so the
// common case is a single read.
constexpr size_t kSmallRecord = 256;

// An optional single "+", then one or more ASCII digits and nothing else,
// at most 2^64 - 1; leading zeros allowed.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<size_t> read_some(int fd, char* buffer, size_t size) {
  ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, size); });
  if (n < 0) return IoError::last();
  return static_cast<size_t>(n);
}

// Reads on after a full first buffer, until the end of the file.
Result<IndexFileRead> read_large_rest(int fd, std::string_view head) {
  std::string bytes(head);
  for (;;) {
    size_t used = bytes.size();
    bytes.resize(used * 2);
    TRY_ASSIGN(size_t n, read_some(fd, bytes.data() + used, bytes.size() - used));
    bytes.resize(used + n);
    if (n == 0) return IndexFile::from_bytes(bytes);
  }
}

Result<IndexFileRead> read_record(int fd) {
  char buffer[kSmallRecord];
  TRY_ASSIGN(size_t n, read_some(fd, buffer, sizeof buffer));
  return IndexFile::from_first_read(fd, {buffer, n}, sizeof buffer);
}

}  // namespace

IndexFile IndexFile::new_from_metadata(const struct stat& metadata) {
  IndexFile record;
  record.Len = static_cast<uint64_t>(metadata.st_size);
  // tv_nsec is never negative, so a time before the epoch has tv_sec < 0.
  if (metadata.st_mtim.tv_sec >= 0) record.Age = static_cast<uint64_t>(metadata.st_mtim.tv_sec);
  return record;
}

std::string IndexFile::save() const {
  std::string text;
  text.reserve(64);
  text += "Len=";
  append_decimal(text, Len);
  text += '\n';
  if (Age) {
    text += "Age=";
    append_decimal(text, *Age);
    text += '\n';
  }
  return text;
}

Result<IndexFile, FormatError> IndexFile::load(std::string_view text) {
  std::optional<std::string_view> len_text;
  std::optional<std::string_view> age_text;
  std::optional<FormatError> error =
      scan_key_values(text, [&](std::string_view key, std::string_view value) {
        if (key == "Len")
          len_text = value;  // the last line with a key wins
        else if (key == "Age")
          age_text = value;
      });
  if (error) return std::move(*error);
  std::optional<uint64_t> len = len_text ? parse_unsigned(*len_text) : std::nullopt;
  if (!len) return FormatError{"no Len in IndexFile!"};
  IndexFile record;
  record.Len = *len;
  if (age_text) record.Age = parse_unsigned(*age_text);
  return record;
}

Result<IndexFileRead> IndexFile::from_bytes(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return IoError::message("stream did not contain valid UTF-8");
  Result<IndexFile, FormatError> loaded = load(bytes);
  if (!loaded) return IndexFileRead(loaded.error());
  return IndexFileRead(std::move(loaded).value());
}

// A short read of a regular file means its end; this saves the second
// read that would only return 0.
Result<IndexFileRead> IndexFile::from_first_read(int fd, std::string_view head, size_t asked) {
  if (head.size() < asked) return from_bytes(head);
  return read_large_rest(fd, head);
}

Result<IndexFileRead> IndexFile::from_path(const std::string& path) {
  return from_path_at(AT_FDCWD, path.c_str());
}

Result<IndexFileRead> IndexFile::from_path_at(int dir_fd, const char* name) {
  TRY_ASSIGN(Fd fd, open_at(dir_fd, name, kIndexFileOpenFlags));
  return read_record(fd.get());
}

}  // namespace dorvex
