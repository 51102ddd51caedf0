// The index diff walk: compares the source tree with the index tree.
#pragma once

#include <string>

#include "indexchanges.h"
#include "result.h"

namespace dorvex {

// Walks SOURCE and INDEX side by side and returns the ordered change list
// that brings the index in line, or the I/O error that stopped the walk.
// Only reads; prints the one "[info]" line when the index lies inside the
// source.
Result<ChangeList> perform_index_diff(const std::string& source, const std::string& index);

}  // namespace dorvex
