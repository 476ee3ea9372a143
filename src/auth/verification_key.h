// One key a token's signature may be checked with, and the rules that pin it to its algorithms.
#pragma once

#include <optional>
#include <string>

#include "auth/algorithm.h"
#include "auth/openssl_ptr.h"
#include "core/result.h"

namespace tolvane {

struct VerificationKey {
  KeyType type = KeyType::Hmac;
  std::string kid;               // empty: none (the secret, a PEM key, a JWK without kid)
  std::optional<Algorithm> alg;  // a JWK's "alg": then the one algorithm the key verifies
  std::string secret;            // Hmac: the shared secret's bytes
  SharedPkey publicKey;          // every other type
};

// Whether `key` may verify a token signed with `alg`: the key's type is the one the algorithm
// needs (so an HMAC token is never checked against a public key, an RSA key never verifies
// an EC token, a P-256 key never an ES384 one), and a key with an alg of its own only that one.
bool keyFits(const VerificationKey& key, Algorithm alg);

// The type of a public key read from a file or a JWK, or why it is not usable here: not a
// public key type we verify with, an RSA modulus under 2048 bits (RFC 7518 section 3.3), an
// EC curve other than P-256 and P-384.
Result<KeyType> publicKeyType(EVP_PKEY* key);

// A public key of the given type as a key without kid or alg.
VerificationKey publicVerificationKey(KeyType type, PkeyPtr key);

}  // namespace tolvane
