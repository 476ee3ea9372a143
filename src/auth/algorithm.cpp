// The table of JWS algorithms: names, key types and digests.
#include "auth/algorithm.h"

#include <array>

namespace tolvane {
namespace {

// Answers questions about signature algorithms from one constant table: a name is searched for row
// by row, while the name, key type and digest of a known algorithm are read straight from its row.
// That direct read relies on the rows standing in the enum's order, which is checked at compile
// time.
struct AlgorithmRow {
  Algorithm alg;
  std::string_view name;
  KeyType keyType;
  const char* digest;
};

constexpr std::array<AlgorithmRow, 12> kAlgorithms{{
    {Algorithm::HS256, "HS256", KeyType::Hmac, "SHA256"},
    {Algorithm::HS384, "HS384", KeyType::Hmac, "SHA384"},
    {Algorithm::HS512, "HS512", KeyType::Hmac, "SHA512"},
    {Algorithm::RS256, "RS256", KeyType::Rsa, "SHA256"},
    {Algorithm::RS384, "RS384", KeyType::Rsa, "SHA384"},
    {Algorithm::RS512, "RS512", KeyType::Rsa, "SHA512"},
    {Algorithm::PS256, "PS256", KeyType::Rsa, "SHA256"},
    {Algorithm::PS384, "PS384", KeyType::Rsa, "SHA384"},
    {Algorithm::PS512, "PS512", KeyType::Rsa, "SHA512"},
    {Algorithm::ES256, "ES256", KeyType::EcP256, "SHA256"},
    {Algorithm::ES384, "ES384", KeyType::EcP384, "SHA384"},
    {Algorithm::EdDSA, "EdDSA", KeyType::Ed25519, nullptr},
}};

// Catches a dropped row too: the array is then filled up with a zeroed row, whose alg is HS256 and
// does not match index 11.
constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < kAlgorithms.size(); ++i) {
    if (static_cast<std::size_t>(kAlgorithms[i].alg) != i) return false;
  }
  return true;
}
static_assert(inEnumOrder(), "rowOf indexes the table by the enum's value");

const AlgorithmRow& rowOf(Algorithm alg) { return kAlgorithms[static_cast<std::size_t>(alg)]; }

}  // namespace

std::optional<Algorithm> algorithmNamed(std::string_view name) {
  for (const AlgorithmRow& row : kAlgorithms) {
    if (row.name == name) return row.alg;
  }
  return std::nullopt;
}

std::string_view algorithmName(Algorithm alg) { return rowOf(alg).name; }
KeyType keyTypeFor(Algorithm alg) { return rowOf(alg).keyType; }
const char* digestName(Algorithm alg) { return rowOf(alg).digest; }
// The table cannot tell these from the RS algorithms: PS256 and RS256 share both key type and
// digest.
bool isPss(Algorithm alg) { return alg == Algorithm::PS256 || alg == Algorithm::PS384 || alg == Algorithm::PS512; }

}  // namespace tolvane
