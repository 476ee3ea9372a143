// Checks shared by the decoders: valid UTF-8 text without NUL, and UTF-8 encoding of escapes.
#pragma once

#include "core/percent.h"
#include "core/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvane {

// The text without a leading UTF-8 byte order mark, or an error naming the line of the
// first NUL byte or invalid UTF-8 sequence.
Result<std::string_view> checkConfigText(std::string_view text);

}  // namespace tolvane
