// Public keys from a JWK Set (RFC 7517), the form identity providers publish their keys in.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "auth/verification_key.h"
#include "core/result.h"

namespace tolvane {

// More keys than this in one set is an error: a token without kid is tried against every key
// that fits its algorithm, and the set bounds that work.
inline constexpr std::size_t kMaxJwksKeys = 64;

struct JwksKeys {
  std::vector<VerificationKey> keys;
  std::size_t skipped = 0;  // keys this server has no use for
};

// The keys of a JWK Set ({"keys": [...]}) or of one JWK ({"kty": ...}). A key is skipped when
// it is not for signatures ("use" other than "sig", "key_ops" without "verify"), or of a kind
// not verified here (a kty other than RSA, EC and OKP, a curve other than P-256, P-384 and
// Ed25519, an alg no JWS algorithm of ours has): a published set mixes such keys in. A key of a
// kind we verify that is malformed is an error naming it by its number from 1 and its kid: a
// member missing, not a string or not base64url, coordinates of the wrong length, a point off
// the curve, private members, an alg that does not fit its kty. A JSON that is no JWK Set, and
// a set left without any usable key, are errors too.
Result<JwksKeys> readJwks(std::string_view text);

}  // namespace tolvane
