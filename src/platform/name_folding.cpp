#include "name_folding.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "stop_signals.h"

namespace dorvex {

namespace {

std::string upper_case(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool found(int dir, const std::string& name) {
  return stat_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW).ok();
}

void remove_dir_entry(int dir, const std::string& name) {
  (void)unlink_at(dir, name.c_str(), AT_REMOVEDIR);
}

// A killed run may have left the empty directories same_name makes;
// AT_REMOVEDIR takes nothing else.
void clear_leftovers(int dir, const std::string& probe_name) {
  Result<Fd> probe = open_at(dir, probe_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!probe.ok()) return;
  DirListing listing = read_dir(probe.value().get());
  for (size_t i = 0; i < listing.size(); ++i)
    remove_dir_entry(probe.value().get(), listing[i].name);
}

// Marked for the stop signals from before it exists, so that a stop
// leaves none of ours in the tree. One that already stands there counts as
// made, and goes as well: true then.
Result<bool> make_marked_dir(int dir, const std::string& name, TemporaryFileMark& mark) {
  mark.reserve(dir, name.c_str(), true);
  if (retry_on_eintr([&] { return ::mkdirat(dir, name.c_str(), 0700); }) == 0) {
    mark.made();
    return false;
  }
  IoError error = IoError::last();
  if (error.code() == EEXIST) {
    mark.made();
    return true;
  }
  mark.abandon();
  return error;
}

Status make_probe_dir(int dir, const std::string& probe_name, TemporaryFileMark& mark) {
  TRY_ASSIGN(bool left_by_a_kill, make_marked_dir(dir, probe_name, mark));
  if (left_by_a_kill) clear_leftovers(dir, probe_name);
  return {};
}

}  // namespace

Result<NameFolding> NameFolding::probe(int dir, const std::string& probe_name) {
  // A duplicate, not a fresh open: the probe adds no open to the target.
  TRY_ASSIGN(Fd parent, duplicate_fd(dir));
  auto mark = std::make_unique<TemporaryFileMark>();
  TRY(make_probe_dir(parent.get(), probe_name, *mark));
  if (!found(parent.get(), upper_case(probe_name))) {
    remove_dir_entry(parent.get(), probe_name);
    return NameFolding(std::move(parent), Fd(), probe_name, nullptr);
  }
  Result<Fd> scratch = open_at(parent.get(), probe_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!scratch.ok()) {
    remove_dir_entry(parent.get(), probe_name);
    return scratch.error();
  }
  return NameFolding(std::move(parent), std::move(scratch).value(), probe_name, std::move(mark));
}

NameFolding::~NameFolding() {
  if (scratch_.valid()) remove_dir_entry(parent_.get(), probe_name_);
}

void NameFolding::remove_left_behind(int dir, const std::string& probe_name) {
  clear_leftovers(dir, probe_name);
  remove_dir_entry(dir, probe_name);
}

Result<std::optional<size_t>> NameFolding::same_name(const std::string& name,
                                                     const std::vector<std::string>& candidates) {
  int scratch = scratch_.get();
  TemporaryFileMark mark;
  TRY(make_marked_dir(scratch, name, mark));
  std::optional<size_t> same;
  for (size_t i = 0; i < candidates.size() && !same; ++i) {
    // A name the file system cannot even look up is not one it stores.
    if (found(scratch, candidates[i])) same = i;
  }
  remove_dir_entry(scratch, name);
  return same;
}

std::string fold_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  int32_t length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      key.append(name.substr(start, i - start));
      continue;
    }
    c = u_foldCase(u_toupper(c), U_FOLD_CASE_DEFAULT);
    char encoded[U8_MAX_LENGTH];
    int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, c);
    key.append(encoded, size);
  }
  return key;
}

Status respell_at(int dir, const char* stored, const char* wanted) {
  if (retry_on_eintr([&] { return ::renameat(dir, stored, dir, wanted); }) == 0) return {};
  return IoError::last();
}

}  // namespace dorvex
