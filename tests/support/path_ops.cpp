/*
 * Turns plain paths into the directory descriptor and name that the platform's file operations
 * take, and hands back their status.
 */
#include "support/path_ops.h"

#include <fcntl.h>

#include "platform/copy_source.h"
#include "platform/open_beneath.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "platform/temp_copy.h"
#include "platform/write_file.h"

namespace dorvex::test {

namespace {

std::string parent_dir(const std::string& path) {
  // "a/b" gives "a", "/f" gives "/" and a bare "f" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status copy_file(const std::string& source, const std::string& dest) {
  TRY_ASSIGN(CopySource from, open_copy_source_at(AT_FDCWD, source.c_str()));
  TRY_ASSIGN(Fd dir, open_dir(parent_dir(dest)));
  return copy_to_at(from, dir.get(), base_name(dest));
}

Status write_index_file(const std::string& path, std::string_view text) {
  // AT_FDCWD makes a relative path start at the working directory; an absolute path ignores it.
  return write_file_at(AT_FDCWD, path.c_str(), text);
}

Status remove_file(const std::string& path) {
  return remove_file_at(AT_FDCWD, path.c_str());
}

Status remove_dir_tree(const std::string& path) {
  return remove_dir_tree_at(AT_FDCWD, path.c_str());
}

}  // namespace dorvex::test
