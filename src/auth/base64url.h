// The strict base64url of JOSE (RFC 7515 section 2): the URL-safe alphabet, no padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The bytes `text` encodes, or nothing when it is not the one canonical base64url form of
// some bytes: a character outside A-Z a-z 0-9 - _ (padding "=", white space and the standard
// alphabet's "+" and "/" included), a length of 4n+1, or unused low bits that are not zero.
// Refusing the non-canonical forms keeps one token one string, so a cache keyed by the
// token's text cannot be filled with spellings of the same token.
std::optional<std::string> decodeBase64Url(std::string_view text);

}  // namespace tolvane
