// Durations in Go's time.ParseDuration syntax: "1h30m", "1.5s", "-90ms", "0".
#pragma once

#include <chrono>
#include <string_view>

#include "core/result.h"

namespace tolvane {

// An optional sign, then one or more decimal numbers (with optional fractions), each followed
// by a unit: ns, us (also µs and μs), ms, s, m, h. "0" alone needs no unit. Errors read
// `time: invalid duration "TEXT"`, `time: missing unit in duration "TEXT"` and
// `time: unknown unit "U" in duration "TEXT"`; a value beyond the 64-bit nanosecond range is
// an invalid duration.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace tolvane
