// Checking a JWS signature with one key through OpenSSL's EVP interface.
#pragma once

#include <string_view>

#include "auth/algorithm.h"
#include "auth/verification_key.h"

namespace tolvane {

// Whether `signature` is `alg`'s signature of `signingInput` under `key`; false whenever
// keyFits(key, alg) does not hold. HMAC tags are compared in constant time; RSA signatures must be
// as long as the modulus; PSS uses MGF1 with the same hash and a salt as long as the hash;
// ECDSA signatures are JOSE's fixed-size R || S (64 bytes for ES256, 96 for ES384), turned
// into DER for OpenSSL. Leaves OpenSSL's error queue empty.
bool verifySignature(const VerificationKey& key, Algorithm alg, std::string_view signingInput,
                     std::string_view signature);

}  // namespace tolvane
