#include "indexchanges.h"

namespace dorvex {

// A change must stay small: a first backup holds one per source entry.
static_assert(sizeof(IndexChange) <= 56);

}  // namespace dorvex
