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

// No record `save` writes comes near this; a larger index file is not one,
// and reading stops past it.
inline constexpr size_t kMaxIndexFileSize = 4096;

// The error of an index that holds a file no run of ours can have written:
// the path given as INDEX is most likely another tree.
inline constexpr std::string_view kNotIndexRecords =
    "the index holds files that are not index records: is INDEX the right directory?";

struct IndexFile;

// Bytes that are neither a record nor what a crash leaves of one.
struct NotIndexRecord {
  bool operator==(const NotIndexRecord&) const = default;
};

// What reading a stored record gives when the file could be read: the record;
// the format failure of what a crash left of one (empty, only NUL bytes, a
// prefix of a saved record's text, any of these followed by NUL bytes); or
// anything else, which no index holds.
using IndexFileRead = std::variant<IndexFile, FormatError, NotIndexRecord>;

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

  // Reads the index file at `path`, never more than kMaxIndexFileSize + 1
  // bytes: an I/O error (cannot be opened or read), else what it holds.
  static Result<IndexFileRead> from_path(const std::string& path);
  // The same, for `name` relative to the open directory `dir_fd`. A link
  // standing at the name is not followed (ELOOP), a named pipe not waited on.
  static Result<IndexFileRead> from_path_at(int dir_fd, const char* name);
  // The same, when `head` is what a first read of up to `asked` bytes gave
  // on the open index file `fd`: a short read is all of it, a full one is
  // read on from the file position.
  static Result<IndexFileRead> from_first_read(int fd, std::string_view head, size_t asked);

  // The step after the read: `load`, and for text it refuses, whether a
  // crash can have left it. Never fails.
  static Result<IndexFileRead> from_bytes(std::string_view bytes);
};

// Whether what stands at `name` in the index directory `dir_fd` may be
// removed as the backup's own: a record file, what a crash left of one, a
// directory holding nothing else (the whole tree below it is read), or an
// entry of another kind, which holds no record. Fails with kNotIndexRecords
// otherwise, or when descriptors run out; a file or directory that cannot
// be read or nothing at the name passes, as the removal will tell.
Status check_index_entry_at(int dir_fd, const char* name);

static_assert(ReprFile<IndexFile>);

}  // namespace dorvex
