#include "name_folding.h"

#include <fcntl.h>
#include <time.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace dorvex {

namespace {

constexpr int kProbeNameAttempts = 100;

// Hidden, lower case and unlikely to be taken; every letter has an upper
// case, so the probe's other spelling differs in each of them.
std::string probe_name() {
  static uint64_t counter = 0;
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t tag = (static_cast<uint64_t>(::getpid()) << 40) ^
                 (static_cast<uint64_t>(now.tv_nsec) << 12) ^ ++counter;
  char name[48];
  std::snprintf(name, sizeof name, ".dorvex-names-%016" PRIx64, tag);
  return name;
}

std::string upper_case(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool found(int dir, const std::string& name) {
  return stat_at(dir, name.c_str(), AT_SYMLINK_NOFOLLOW).ok();
}

void remove_dir_entry(int dir, const std::string& name) {
  retry_on_eintr([&] { return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR); });
}

Result<std::string> make_probe_dir(int dir) {
  for (int attempt = 1;; ++attempt) {
    std::string name = probe_name();
    if (retry_on_eintr([&] { return ::mkdirat(dir, name.c_str(), 0700); }) == 0) return name;
    if (errno != EEXIST || attempt == kProbeNameAttempts) return IoError::last();
  }
}

}  // namespace

Result<NameFolding> NameFolding::probe(int dir) {
  // A duplicate, not a fresh open: the probe adds no open to the target.
  int duplicate = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return IoError::last();
  Fd parent(duplicate);
  TRY_ASSIGN(std::string name, make_probe_dir(parent.get()));
  if (!found(parent.get(), upper_case(name))) {
    remove_dir_entry(parent.get(), name);
    return NameFolding(std::move(parent), Fd(), std::move(name));
  }
  Result<Fd> scratch = open_at(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!scratch.ok()) {
    remove_dir_entry(parent.get(), name);
    return scratch.error();
  }
  return NameFolding(std::move(parent), std::move(scratch).value(), std::move(name));
}

NameFolding::~NameFolding() {
  if (scratch_.valid()) remove_dir_entry(parent_.get(), name_);
}

Result<std::optional<size_t>> NameFolding::same_name(const std::string& name,
                                                     const std::vector<std::string>& candidates) {
  int scratch = scratch_.get();
  if (retry_on_eintr([&] { return ::mkdirat(scratch, name.c_str(), 0700); }) != 0 &&
      errno != EEXIST)
    return IoError::last();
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
