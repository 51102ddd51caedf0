// Paths as byte strings: joining, walking components, the last component.
// Nothing here touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvex {

// A tree root joined with a relative path: "/" between them unless the root
// is empty or ends with one; the empty relative path gives the root with a
// "/" appended (unless it ends with one).
std::string join_path(const std::string& root, const std::string& relative);

// Appends `name` to a path relative to a tree root, where the empty path is
// the root itself: "/" and the name, or the name alone.
void append_component(std::string& relative, std::string_view name);

// `relative` with `name` appended, as append_component.
std::string child_path(std::string_view relative, std::string_view name);

// Takes the next component off the front of `rest` and returns it, passing
// over empty components and "." (so "a//./b/" gives "a", then "b"); nothing
// once `rest` has none left. ".." is returned like any other name.
std::optional<std::string_view> next_component(std::string_view& rest);

// The part after the last "/", NUL-terminated in place: the whole path when
// it has no "/".
const char* base_name(const std::string& path);

// A relative path without its last component ("" for a single name).
std::string parent_path(const std::string& relative);

// Whether `path` lies strictly below the directory `dir` (relative paths).
bool is_below(std::string_view path, std::string_view dir);

}  // namespace dorvex
