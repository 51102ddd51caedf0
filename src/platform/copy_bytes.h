// Moving every byte of an open regular file into another: kernel copy calls
// where the pair of files allows them, a buffer otherwise. Part of the POSIX
// layer.
#pragma once

#include "copy_source.h"
#include "result.h"

namespace dorvex {

// A file that takes as much space as its length has no holes and goes in one
// loop, without a probe; one shorter in space is probed for a hole once.
Status copy_bytes(const CopySource& source, int out);

}  // namespace dorvex
