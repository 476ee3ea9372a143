// The open-files limit: each connection holds one descriptor, so a server wants the most it may have.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace tolvane {

// Raises the soft limit on open descriptors to the hard limit and returns the new soft limit.
Result<std::uint64_t> raiseOpenFilesLimit();

}  // namespace tolvane
