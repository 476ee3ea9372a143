// Checks shared by the decoders: valid UTF-8 text without NUL, and UTF-8 encoding of escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvane {

// The text without a leading UTF-8 byte order mark, or an error naming the line of the
// first NUL byte or invalid UTF-8 sequence.
Result<std::string_view> checkConfigText(std::string_view text);

// Appends a code point as UTF-8; false for surrogates and values beyond U+10FFFF.
bool appendUtf8(std::string& out, std::uint32_t codePoint);

// The value of one hexadecimal digit, or -1.
int hexDigit(char c);

}  // namespace tolvane
