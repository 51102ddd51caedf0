// Path forms of the file operations, for tests that name files by path. Each
// resolves its path as the kernel does, following links.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace dorvex::test {

// open_copy_source_at, then copy_to_at into the parent directory of `dest`.
Status copy_file(const std::string& source, const std::string& dest);
// write_file_at, as the apply writes an index file.
Status write_index_file(const std::string& path, std::string_view text);
Status remove_file(const std::string& path);
Status remove_dir_tree(const std::string& path);

}  // namespace dorvex::test
