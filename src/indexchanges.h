// One planned change to the index (and target) tree, and the list of them.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "indexfile.h"

namespace dorvex {

// Declared in this order; the kinds are told apart by this tag.
enum class IndexChangeKind : uint8_t { AddDir, AddFile, RemoveFile, RemoveDir };

// A kind and a relative path (names joined with "/", empty for the root);
// an AddFile also carries the record the walk observed.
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

// The ordered list of changes, stored compactly: a first backup holds one
// change per source entry, and the list is the program's peak memory. Each
// change keeps its record, its kind and its last path component; the
// directory part is kept once for a run of changes in the same directory
// (the walk emits them depth-first, so runs are long). Changes are handed
// out as IndexChange values, rebuilt on access.
class ChangeList {
 public:
  class const_iterator;
  using iterator = const_iterator;
  using value_type = IndexChange;
  using size_type = size_t;

  ChangeList() = default;
  ChangeList(std::initializer_list<IndexChange> changes);
  template <class It>
  ChangeList(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

  void push_back(const IndexChange& change);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  IndexChange operator[](size_t i) const;
  IndexChange front() const { return (*this)[0]; }
  IndexChange back() const { return (*this)[size() - 1]; }
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const ChangeList& other) const;

 private:
  struct Entry {
    uint64_t len;
    uint64_t age;
    uint64_t name_offset;  // into names_
    uint32_t dir;          // into dirs_, when kHasDir
    uint16_t name_len;
    IndexChangeKind kind;
    uint8_t flags;
  };
  static constexpr uint8_t kHasAge = 1;
  static constexpr uint8_t kHasDir = 2;  // the path is dirs_[dir] + "/" + name
  static constexpr uint8_t kWhole = 4;   // the path is dirs_[dir]
  static_assert(sizeof(Entry) == 32);

  uint32_t dir_id(std::string_view dir);
  uint64_t store_name(std::string_view name);
  std::string_view name_of(const Entry& entry) const;

  std::deque<Entry> entries_;
  std::deque<std::string> dirs_;
  // Names in blocks of fixed capacity, so the arena never doubles.
  std::vector<std::string> name_blocks_;
};

class ChangeList::const_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using iterator_concept = std::random_access_iterator_tag;
  using value_type = IndexChange;
  using difference_type = std::ptrdiff_t;
  using reference = IndexChange;
  using pointer = void;

  const_iterator() = default;
  const_iterator(const ChangeList* list, size_t index) : list_(list), index_(index) {}

  IndexChange operator*() const { return (*list_)[index_]; }
  // The change is rebuilt on access, so -> hands out a temporary holding it.
  struct Arrow {
    IndexChange change;
    const IndexChange* operator->() const { return &change; }
  };
  Arrow operator->() const { return {**this}; }
  const_iterator& operator++() {
    ++index_;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++index_;
    return before;
  }
  const_iterator operator+(difference_type n) const { return {list_, index_ + n}; }
  const_iterator operator-(difference_type n) const { return {list_, index_ - n}; }
  difference_type operator-(const const_iterator& other) const {
    return static_cast<difference_type>(index_) - static_cast<difference_type>(other.index_);
  }
  bool operator==(const const_iterator& other) const { return index_ == other.index_; }
  auto operator<=>(const const_iterator& other) const { return index_ <=> other.index_; }

 private:
  const ChangeList* list_ = nullptr;
  size_t index_ = 0;
};

inline ChangeList::const_iterator ChangeList::begin() const {
  return {this, 0};
}
inline ChangeList::const_iterator ChangeList::end() const {
  return {this, size()};
}

}  // namespace dorvex
