#include "indexfile.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/decimal.h"
#include "platform/dir_stack.h"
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

// Reads on after a full first buffer, until the end of the file or one byte
// past the largest record, which tells that it is none: a large file in the
// index costs one page of reading, not its size in memory.
Result<IndexFileRead> read_rest_bounded(int fd, std::string_view head) {
  if (head.size() > kMaxIndexFileSize) return IndexFileRead(NotIndexRecord{});
  std::string bytes(head);
  size_t used = bytes.size();
  bytes.resize(kMaxIndexFileSize + 1);
  for (;;) {
    TRY_ASSIGN(size_t n, read_some(fd, bytes.data() + used, bytes.size() - used));
    used += n;
    if (n == 0 || used == bytes.size()) break;
  }
  bytes.resize(used);
  return IndexFile::from_bytes(bytes);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `text` is a prefix of "Len={digits}\nAge={digits}\n", the text
// `save` writes: what a write cut short leaves.
bool is_saved_text_prefix(std::string_view text) {
  for (std::string_view key : {std::string_view("Len="), std::string_view("Age=")}) {
    if (text.size() <= key.size()) return key.starts_with(text);
    if (!text.starts_with(key)) return false;
    text.remove_prefix(key.size());
    size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    if (digits > 20) return false;
    text.remove_prefix(digits);
    if (text.empty()) return true;
    if (digits == 0 || text.front() != '\n') return false;
    text.remove_prefix(1);
  }
  return text.empty();
}

// Empty, only NUL bytes, a prefix of a saved record, or one followed by NUL
// bytes: a file extended whose data never reached the disk reads as zeros.
bool is_crash_leftover(std::string_view bytes) {
  size_t end = bytes.find_last_not_of('\0');
  return is_saved_text_prefix(bytes.substr(0, end == std::string_view::npos ? 0 : end + 1));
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

// Text that is not UTF-8 is no record, nor what a crash leaves of one.
Result<IndexFileRead> IndexFile::from_bytes(std::string_view bytes) {
  if (bytes.size() > kMaxIndexFileSize || !is_valid_utf8(bytes))
    return IndexFileRead(NotIndexRecord{});
  Result<IndexFile, FormatError> loaded = load(bytes);
  if (loaded) return IndexFileRead(std::move(loaded).value());
  if (!is_crash_leftover(bytes)) return IndexFileRead(NotIndexRecord{});
  return IndexFileRead(loaded.error());
}

// A short read of a regular file means its end; this saves the second
// read that would only return 0.
Result<IndexFileRead> IndexFile::from_first_read(int fd, std::string_view head, size_t asked) {
  if (head.size() < asked) return from_bytes(head);
  return read_rest_bounded(fd, head);
}

Result<IndexFileRead> IndexFile::from_path(const std::string& path) {
  return from_path_at(AT_FDCWD, path.c_str());
}

Result<IndexFileRead> IndexFile::from_path_at(int dir_fd, const char* name) {
  TRY_ASSIGN(Fd fd, open_at(dir_fd, name, kIndexFileOpenFlags));
  return read_record(fd.get());
}

namespace {

bool out_of_descriptors(const IoError& error) {
  return error.code() == EMFILE || error.code() == ENFILE;
}

// What cannot be looked at passes, unless the lack of descriptors hides it.
Status passes_unless_out_of_descriptors(const IoError& error) {
  if (out_of_descriptors(error)) return error;
  return {};
}

Status check_record_file_at(int dir_fd, const char* name) {
  Result<IndexFileRead> read = IndexFile::from_path_at(dir_fd, name);
  if (!read.ok()) return passes_unless_out_of_descriptors(read.error());
  if (std::holds_alternative<NotIndexRecord>(read.value()))
    return IoError::message(std::string(kNotIndexRecords));
  return {};
}

// The entry's kind from the listing, or from its own status; one that
// cannot be told is skipped (DT_UNKNOWN).
Result<uint8_t> type_of(int dir_fd, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type;
  Result<struct stat> st = stat_at(dir_fd, entry.name, AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) {
    TRY(passes_unless_out_of_descriptors(st.error()));
    return uint8_t{DT_UNKNOWN};
  }
  return static_cast<uint8_t>(IFTODT(st.value().st_mode));
}

// An index directory that cannot be opened holds nothing to refuse.
Result<std::optional<ListedDir>> open_for_check(int parent, const char* name) {
  Result<ListedDir> dir = open_listed_dir(parent, name);
  if (!dir.ok()) {
    TRY(passes_unless_out_of_descriptors(dir.error()));
    return std::optional<ListedDir>();
  }
  return std::optional<ListedDir>(std::move(dir).value());
}

// Depth-first, as a removal goes, with two directories held open.
Status check_tree(ListedDir root) {
  DirStack stack(std::move(root), reserve_descriptors({.at_least = 2, .at_most = 2}));
  while (!stack.empty()) {
    ListedDir& top = stack.top();
    if (top.done()) {
      TRY(stack.pop());
      continue;
    }
    DirEntry entry = top.take_next();
    TRY_ASSIGN(uint8_t type, type_of(top.fd.get(), entry));
    if (type == DT_REG) TRY(check_record_file_at(top.fd.get(), entry.name));
    if (type != DT_DIR) continue;
    TRY_ASSIGN(std::optional<ListedDir> child, open_for_check(top.fd.get(), entry.name));
    if (child) TRY(stack.push(std::move(*child)));
  }
  return {};
}

}  // namespace

Status check_index_entry_at(int dir_fd, const char* name) {
  Result<struct stat> st = stat_at(dir_fd, name, AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) return passes_unless_out_of_descriptors(st.error());
  if (S_ISREG(st.value().st_mode)) return check_record_file_at(dir_fd, name);
  if (!S_ISDIR(st.value().st_mode)) return {};
  TRY_ASSIGN(std::optional<ListedDir> root, open_for_check(dir_fd, name));
  return root ? check_tree(std::move(*root)) : Status();
}

}  // namespace dorvex
