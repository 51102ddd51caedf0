/*
 * Packs changes into fixed-size entries and rebuilds each one on access. Adding splits a path at
 * its last slash, puts the directory and the name in separate stores, and keeps their positions in
 * the entry. Reading joins them by the flags set then, so both sides must agree on what each flag
 * means.
 */
#include "indexchanges.h"

#include <cstdlib>

namespace dorvex {

namespace {

// A name never spans two blocks; names are at most 255 bytes on Linux.
constexpr size_t kNameBlock = 64 * 1024;

}  // namespace

ChangeList::ChangeList(std::initializer_list<IndexChange> changes) {
  for (const IndexChange& change : changes) push_back(change);
}

// Compares with the latest text only, so directories a, b, a take three slots; a repeat costs
// memory, not correctness.
uint32_t ChangeList::dir_id(std::string_view dir) {
  if (dirs_.empty() || dirs_.back() != dir) dirs_.emplace_back(dir);
  return static_cast<uint32_t>(dirs_.size() - 1);
}

// A name placed 10 bytes into the second block gets 65536 + 10 = 65546, which name_of splits back
// by division and remainder.
uint64_t ChangeList::store_name(std::string_view name) {
  if (name_blocks_.empty() || name_blocks_.back().size() + name.size() > kNameBlock) {
    name_blocks_.emplace_back().reserve(kNameBlock);
  }
  std::string& block = name_blocks_.back();
  uint64_t offset = (name_blocks_.size() - 1) * kNameBlock + block.size();
  block.append(name);
  return offset;
}

std::string_view ChangeList::name_of(const Entry& entry) const {
  if (entry.name_len == 0) return {};
  const std::string& block = name_blocks_[entry.name_offset / kNameBlock];
  return std::string_view(block).substr(entry.name_offset % kNameBlock, entry.name_len);
}

void ChangeList::push_back(const IndexChange& change) {
  const std::string& path = change.path();
  const IndexFile& record = change.record();
  Entry entry{record.Len, record.Age.value_or(0), 0, 0, 0, change.kind(), 0};
  // Age 0 is a real time, so the flag and not the value marks a missing age.
  if (record.Age) entry.flags |= kHasAge;
  size_t slash = path.rfind('/');
  std::string_view name(path);
  if (slash != std::string::npos) {
    // Set even when the directory part is empty, so "/x" does not come back as "x".
    entry.flags |= kHasDir;
    entry.dir = dir_id(std::string_view(path).substr(0, slash));
    name.remove_prefix(slash + 1);
  }
  if (name.size() > UINT16_MAX) {  // too long for a name: kept whole instead
    // Stored as a name, 65536 bytes would wrap to length 0 in name_len.
    entry.flags = static_cast<uint8_t>((entry.flags & kHasAge) | kWhole);
    entry.dir = static_cast<uint32_t>(dirs_.size());
    dirs_.push_back(path);
    name = {};
  }
  entry.name_len = static_cast<uint16_t>(name.size());
  entry.name_offset = name.empty() ? 0 : store_name(name);
  entries_.push_back(entry);
}

IndexChange ChangeList::operator[](size_t i) const {
  const Entry& entry = entries_[i];
  std::string_view name = name_of(entry);
  std::string path;
  if (entry.flags & kWhole) {
    path = dirs_[entry.dir];
  } else if (entry.flags & kHasDir) {
    const std::string& dir = dirs_[entry.dir];
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append(1, '/');
  }
  path.append(name);
  switch (entry.kind) {
    case IndexChangeKind::AddDir:
      return IndexChange::AddDir(std::move(path));
    case IndexChangeKind::AddFile:
      return IndexChange::AddFile(
          std::move(path),
          IndexFile{entry.len, (entry.flags & kHasAge) ? std::optional(entry.age) : std::nullopt});
    case IndexChangeKind::RemoveFile:
      return IndexChange::RemoveFile(std::move(path));
    case IndexChangeKind::RemoveDir:
      return IndexChange::RemoveDir(std::move(path));
  }
  std::abort();
}

// Compares rebuilt changes, since ids and offsets alone do not tell which text they stand for.
bool ChangeList::operator==(const ChangeList& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

}  // namespace dorvex
