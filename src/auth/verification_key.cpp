// Which keys fit which algorithms, and the checks a public key passes before it is used.
#include "auth/verification_key.h"

#include <openssl/core_names.h>

#include <string_view>

#include "core/format.h"

namespace tolvane {

inline constexpr int kMinRsaBits = 2048;

bool keyFits(const VerificationKey& key, Algorithm alg) {
  if (key.type != keyTypeFor(alg)) return false;
  return !key.alg || *key.alg == alg;
}

namespace {

// OpenSSL's own checks of a public key: for EC keys that the point lies on the curve, for
// RSA keys an odd modulus and a sensible exponent.
bool passesPublicCheck(EVP_PKEY* key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const bool ok = ctx && EVP_PKEY_public_check(ctx.get()) == 1;
  return ok;
}

Result<KeyType> supportedType(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < kMinRsaBits)
      return makeError(formatMessage("RSA key of %d bits is too short (%d at least)", bits, kMinRsaBits));
    return KeyType::Rsa;
  }
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyType::Ed25519;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
      takeOpenSslError();
      return makeError("EC key without a named curve");
    }
    const std::string_view name(group, length);
    if (name == "prime256v1" || name == "P-256") return KeyType::EcP256;
    if (name == "secp384r1" || name == "P-384") return KeyType::EcP384;
    return makeError(formatMessage("EC curve %s is not supported (P-256 and P-384 are)", name));
  }
  const char* type = EVP_PKEY_get0_type_name(key);
  return makeError(
      formatMessage("%s keys are not supported (RSA, EC and Ed25519 are)", type != nullptr ? type : "such"));
}

}  // namespace

Result<KeyType> publicKeyType(EVP_PKEY* key) {
  Result<KeyType> type = supportedType(key);
  if (!type) return type;
  if (!passesPublicCheck(key)) return makeError(formatMessage("the public key is not valid: %s", takeOpenSslError()));
  return type;
}

VerificationKey publicVerificationKey(KeyType type, PkeyPtr key) {
  VerificationKey out;
  out.type = type;
  out.publicKey = sharePkey(std::move(key));
  return out;
}

}  // namespace tolvane
