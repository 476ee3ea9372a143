// Readers for the numeric and truth values of connection settings, with Go-style reasons.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace tolvane {

// A decimal integer with an optional sign that fits in `bits` bits (signed). Reasons read
// `parsing "TEXT": invalid syntax` and `parsing "TEXT": value out of range`.
Result<std::int64_t> parseSignedDecimal(std::string_view text, int bits);

// A decimal integer without sign that fits in `bits` bits (unsigned), same reasons.
Result<std::uint64_t> parseUnsignedDecimal(std::string_view text, int bits);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; otherwise `parsing "TEXT": invalid syntax`.
Result<bool> parseTruthValue(std::string_view text);

}  // namespace tolvane
