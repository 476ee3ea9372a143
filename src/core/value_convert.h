// The conversions behind the typed configuration reads; none of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace tolvane {

// An integer written as text: an optional sign, then decimal digits not starting with 0,
// 0x/0o/0b (either case) and digits of that base, 0 and octal digits, or 0 alone; single
// underscores between digits and after a base prefix; a trailing "." and zeros is dropped.
// Anything else, blanks included, or a value outside 64 bits gives nothing.
std::optional<std::int64_t> parseIntegerText(std::string_view text);

// The shortest decimal form that reads back as the same double, never with an exponent.
std::string formatFloat(double number);

// Splits at runs of white space (Unicode's, in UTF-8); blanks at either end give no field.
std::vector<std::string> splitFields(std::string_view text);

// A truth value written as text, without regard to case: empty, "1", "t", "true" and "on" are
// true; "0", "f", "false" and "off" false; anything else nothing.
std::optional<bool> parseTruthText(std::string_view text);

std::string valueToText(const Value& value);
// The integer a value stands for, or nothing when it has none (a text that does not parse, a
// list, a table, a float beyond 64 bits); valueToInt reads nothing as 0.
std::optional<std::int64_t> valueAsInt(const Value& value);
std::int64_t valueToInt(const Value& value);
std::int32_t valueToInt32(const Value& value);
std::vector<std::string> valueToStrings(const Value& value);
// A boolean as itself, a number as whether it is not 0, a text by parseTruthText (false when it
// is no truth value); anything else is false.
bool valueToBool(const Value& value);

}  // namespace tolvane
