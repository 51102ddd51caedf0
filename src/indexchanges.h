// One planned change to the index (and target) tree, and the list of them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "indexfile.h"

namespace dorvex {

// Declared in this order; the kinds are told apart by this tag.
enum class IndexChangeKind : uint8_t { AddDir, AddFile, RemoveFile, RemoveDir };

// A kind and a relative path (names joined with "/", empty for the root);
// an AddFile also carries the record the walk observed. Kept small (the
// record is stored unpacked from its optional): a first backup holds one of
// these per source entry, and they are the program's peak memory.
class IndexChange {
 public:
  static IndexChange AddDir(std::string path) { return {IndexChangeKind::AddDir, std::move(path)}; }
  static IndexChange AddFile(std::string path, IndexFile record) {
    IndexChange change(IndexChangeKind::AddFile, std::move(path));
    change.len_ = record.Len;
    change.age_ = record.Age.value_or(0);
    change.has_age_ = record.Age.has_value();
    return change;
  }
  static IndexChange RemoveFile(std::string path) {
    return {IndexChangeKind::RemoveFile, std::move(path)};
  }
  static IndexChange RemoveDir(std::string path) {
    return {IndexChangeKind::RemoveDir, std::move(path)};
  }

  IndexChangeKind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The record to store; meaningful for AddFile only.
  IndexFile record() const {
    return IndexFile{len_, has_age_ ? std::optional<uint64_t>(age_) : std::nullopt};
  }

  bool operator==(const IndexChange&) const = default;

 private:
  IndexChange(IndexChangeKind kind, std::string path) : path_(std::move(path)), kind_(kind) {}

  std::string path_;
  uint64_t len_ = 0;
  uint64_t age_ = 0;
  IndexChangeKind kind_;
  bool has_age_ = false;
};

// A deque rather than a vector: it grows in blocks, without the copy and the
// doubled peak of a reallocation, for lists of hundreds of thousands.
using ChangeList = std::deque<IndexChange>;

}  // namespace dorvex
