// Percent-decoding (RFC 3986 %XX escapes), shared by URLs and connection-string URIs.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvane {

// The value of a hexadecimal digit, or -1.
int hexDigitValue(char c);

// Every %XX turned into its byte; other characters, "+" included, stay. A "%" not followed by
// two hexadecimal digits fails with "invalid URL escape" and the three characters in quotes.
Result<std::string> percentDecode(std::string_view text);

}  // namespace tolvane
