// One planned change to the index (and target) tree, and the list of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexfile.h"

namespace dorvex {

// Declared in this order; the kinds are told apart by this tag.
enum class IndexChangeKind : uint8_t { AddDir, AddFile, RemoveFile, RemoveDir };

// A kind and a relative path (names joined with "/", empty for the root);
// an AddFile also carries the record the walk observed. Kept small: a first
// backup holds one of these per source entry.
class IndexChange {
 public:
  static IndexChange AddDir(std::string path) { return {IndexChangeKind::AddDir, std::move(path)}; }
  static IndexChange AddFile(std::string path, IndexFile record) {
    IndexChange change(IndexChangeKind::AddFile, std::move(path));
    change.record_ = record;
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
  const IndexFile& record() const { return record_; }

  bool operator==(const IndexChange&) const = default;

 private:
  IndexChange(IndexChangeKind kind, std::string path) : path_(std::move(path)), kind_(kind) {}

  std::string path_;
  IndexFile record_;
  IndexChangeKind kind_;
};

using ChangeList = std::vector<IndexChange>;

}  // namespace dorvex
