// The JWS compact form of a token (RFC 7515 section 7.1) taken apart; nothing is verified here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "auth/refusal.h"

namespace tolvane {

// Longer tokens are refused before anything else is done with them. 8 KiB holds a header,
// a few hundred channel patterns and an RSA-4096 signature, and is the size most servers
// allow for all of a request's header fields together.
inline constexpr std::size_t kMaxTokenBytes = 8192;

struct CompactToken {
  std::string_view signingInput;  // "header.payload" as sent: a view into the token
  std::string alg;                // the header's alg, a string
  std::string kid;                // empty when the header has none
  std::string typ;                // empty when the header has none; its value is not judged
  std::string payload;            // decoded from base64url, not yet parsed: that waits for the signature
  std::string signature;          // decoded from base64url
};

// The parts of `token`, or why it cannot be one: too long, not three base64url parts (no
// padding, no white space), a header that is not a JSON object (duplicate members refused)
// with a string alg and, when present, a string kid and typ, or one with "crit" (no header
// extension is understood here). Other header members, jwk, jku, x5u and x5c included, are
// ignored: keys come only from the configuration.
Result<CompactToken, TokenRefusal> decodeCompactToken(std::string_view token);

}  // namespace tolvane
