// Readers for the numeric and truth values of connection settings, with Go-style reasons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvane {

// The reasons below never quote the value, so that a caller can show it with any password
// hidden first: valueError(shown, reason) gives `parsing "SHOWN": REASON`.
std::string valueError(std::string_view shownValue, std::string_view reason);

// A decimal integer with an optional sign that fits in `bits` bits (signed). Reasons read
// "invalid syntax" and "value out of range".
Result<std::int64_t> parseSignedDecimal(std::string_view text, int bits);

// A decimal integer without sign that fits in `bits` bits (unsigned), same reasons.
Result<std::uint64_t> parseUnsignedDecimal(std::string_view text, int bits);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; otherwise "invalid syntax".
Result<bool> parseTruthValue(std::string_view text);

}  // namespace tolvane
