// The JWS signature algorithms tokens may name, and what each needs of a key.
#pragma once

#include <optional>
#include <string_view>

namespace tolvane {

// Every algorithm verified. "none" is not one of them, on purpose.
enum class Algorithm { HS256, HS384, HS512, RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, EdDSA };

// The kind of key an algorithm verifies with; a key is never used with another kind's algorithm.
enum class KeyType { Hmac, Rsa, EcP256, EcP384, Ed25519 };

// The algorithm of an exact, case-sensitive JOSE name ("RS256"); nothing for any other text.
std::optional<Algorithm> algorithmNamed(std::string_view name);
std::string_view algorithmName(Algorithm alg);

KeyType keyTypeFor(Algorithm alg);

// The digest's OpenSSL name ("SHA256"), or nullptr for EdDSA, which hashes inside.
const char* digestName(Algorithm alg);

bool isPss(Algorithm alg);

}  // namespace tolvane
