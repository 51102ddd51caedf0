// The names this program gives the entries it makes only for a while (a
// copy's temporary file, a probe of the target's names): all start with
// kTemporaryPrefix, which no entry of a tree is backed up as. Part of the
// POSIX layer.
#pragma once

#include <string>
#include <string_view>

namespace dorvex {

constexpr std::string_view kTemporaryPrefix = ".dorvex-";

// Whether `name` (one component) is one of those names.
bool is_temporary_name(std::string_view name);

// The temporary file of a copy to `name` is named after it: ".dorvex-"
// `name` ".tmp" (a hash of `name` where that would not fit in NAME_MAX),
// then a few numbered alternatives. A copy cut short by a kill leaves it
// under a name the next copy to `name` tries first and takes over.
std::string temporary_name_for(const char* name, int alternative);

}  // namespace dorvex
