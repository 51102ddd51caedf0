/*
 * Joins, splits and compares slash-separated byte strings as text alone. Joining neither collapses
 * slashes nor resolves "..". What next_component and base_name return points into the caller's
 * storage, which must outlive it.
 */
#include "paths.h"

namespace dorvex {

std::string join_path(const std::string& root, const std::string& relative) {
  std::string joined = root;
  bool root_ends_in_slash = !root.empty() && root.back() == '/';
  // An empty root adds no slash before a name: "" and "a" give "a", while "" and "" give "/".
  if (!root_ends_in_slash && (relative.empty() || !root.empty())) joined += '/';
  joined += relative;
  return joined;
}

void append_component(std::string& relative, std::string_view name) {
  if (!relative.empty()) relative += '/';
  relative += name;
}

std::string child_path(std::string_view relative, std::string_view name) {
  std::string path;
  path.reserve(relative.size() + 1 + name.size());
  path = relative;
  append_component(path, name);
  return path;
}

std::optional<std::string_view> next_component(std::string_view& rest) {
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // The last component needs its own case: npos + 1 wraps to 0, which would leave `rest`
    // unchanged and return that component forever.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!part.empty() && part != ".") return part;
  }
  return std::nullopt;
}

const char* base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

std::string parent_path(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

bool is_below(std::string_view path, std::string_view dir) {
  // The size test keeps the index in range; the slash test keeps "ab" from counting as below "a".
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace dorvex
