// Carries out a confirmed change list: target first, index last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "indexchanges.h"
#include "platform/result.h"

namespace dorvex {

// Applies every change in order, drawing the progress line and printing a
// warning for each target failure on standard error. Returns the error of
// the first index step that fails; the changes before it stay applied.
Status apply_indexchanges(const std::string& source, const std::string& index,
                          const std::optional<std::string>& target, const ChangeList& changes);

}  // namespace dorvex
