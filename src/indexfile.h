// The per-file index record: length and whole-second modification time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"
#include "repr_file.h"

namespace dorvex {

// How an index file is opened for reading, by every reader of the walk.
inline constexpr int kIndexFileOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;

struct IndexFile;

// What reading a stored record gives when the file could be read: the record,
// or the format failure of its text.
using IndexFileRead = std::variant<IndexFile, FormatError>;

struct IndexFile {
  uint64_t Len = 0;
  std::optional<uint64_t> Age;

  bool operator==(const IndexFile&) const = default;

  // Builds the record from a status as the caller took it. Never fails.
  static IndexFile new_from_metadata(const struct stat& metadata);

  // "Len={Len}\n" and, when present, "Age={Age}\n".
  std::string save() const;

  // Text to record: the key-value reader, then the two keys.
  static Result<IndexFile, FormatError> load(std::string_view text);

  // Reads the index file at `path`: an I/O error (cannot be opened or read,
  // or not UTF-8), else the record or its format failure.
  static Result<IndexFileRead> from_path(const std::string& path);
  // The same, for `name` relative to the open directory `dir_fd`. A link
  // standing at the name is not followed (ELOOP), a named pipe not waited on.
  static Result<IndexFileRead> from_path_at(int dir_fd, const char* name);
  // The same, when `head` is what a first read of up to `asked` bytes gave
  // on the open index file `fd`: a short read is all of it, a full one is
  // read on from the file position.
  static Result<IndexFileRead> from_first_read(int fd, std::string_view head, size_t asked);

  // The step after the read: the UTF-8 check (an I/O error when it fails,
  // as for a stream), then `load`.
  static Result<IndexFileRead> from_bytes(std::string_view bytes);
};

static_assert(ReprFile<IndexFile>);

}  // namespace dorvex
