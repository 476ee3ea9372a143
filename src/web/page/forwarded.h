// Parser of the Forwarded request header field (RFC 7239) into lists of values by name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tolvane {

// Parameter name (lower case) to its values, in order of appearance across all fields.
using ForwardedParams = std::map<std::string, std::vector<std::string>>;

// Parses the values of every Forwarded field, in the order received. Elements (",") and
// pairs (";") are not told apart: every parameter goes into the same lists, and white
// space alone also separates two parameters. A value is a token or a quoted string with
// backslash escapes. Any parameter that cannot be read fails the whole parse with
// "forwarded: invalid parameter" — except a field whose rest is a lone ";", which ends
// the parse successfully there, leaving later fields unread.
Result<ForwardedParams> parseForwarded(const std::vector<std::string_view>& fieldValues);

}  // namespace tolvane
