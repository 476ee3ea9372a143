// Signature checks: EVP_MAC for HMAC, EVP_DigestVerify for RSA, RSA-PSS, ECDSA and Ed25519.
#include "auth/signature.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <array>
#include <string>

namespace tolvane {
namespace {

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The implementations, fetched once for the process: a fetch per verification would take
// OpenSSL's method store lock each time, and every event loop verifies.
struct Fetched {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::array<EVP_MD*, 3> digests{EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_fetch(nullptr, "SHA384", nullptr),
                                 EVP_MD_fetch(nullptr, "SHA512", nullptr)};

  const EVP_MD* digest(Algorithm alg) const {
    const char* name = digestName(alg);
    if (name == nullptr) return nullptr;
    const std::string_view n(name);
    return n == "SHA256" ? digests[0] : n == "SHA384" ? digests[1] : digests[2];
  }
};

const Fetched& fetched() {
  static const Fetched f;  // kept for the life of the process
  return f;
}

bool verifyHmac(const std::string& secret, Algorithm alg, std::string_view input, std::string_view tag) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(fetched().hmac));
  std::string digest = digestName(alg);
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                               OSSL_PARAM_construct_end()};
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), bytesOf(secret), secret.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(input), input.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac.data(), &length, mac.size()) != 1) {
    return false;
  }
  // The length is public (the algorithm's); only the bytes need a constant-time comparison.
  return tag.size() == length && CRYPTO_memcmp(mac.data(), tag.data(), length) == 0;
}

// JOSE's R || S as the DER SEQUENCE of two INTEGERs that OpenSSL verifies.
std::string ecdsaDer(std::string_view signature) {
  const int half = static_cast<int>(signature.size() / 2);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytesOf(signature), half, nullptr);
  BIGNUM* s = BN_bin2bn(bytesOf(signature) + half, half, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

// The signature's size the key and algorithm demand; 0 where OpenSSL is left to judge.
std::size_t expectedSize(const VerificationKey& key) {
  switch (key.type) {
    case KeyType::Rsa: return static_cast<std::size_t>(EVP_PKEY_get_size(key.publicKey.get()));
    case KeyType::EcP256: return 64;
    case KeyType::EcP384: return 96;
    case KeyType::Ed25519: return 64;
    case KeyType::Hmac: break;
  }
  return 0;
}

bool verifyPublic(const VerificationKey& key, Algorithm alg, std::string_view input, std::string_view signature) {
  if (signature.size() != expectedSize(key)) return false;
  std::string der;
  if (key.type == KeyType::EcP256 || key.type == KeyType::EcP384) {
    der = ecdsaDer(signature);
    if (der.empty()) return false;
    signature = der;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  const EVP_MD* md = fetched().digest(alg);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.publicKey.get()) != 1) return false;
  if (isPss(alg) &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(input), input.size()) == 1;
}

}  // namespace

bool verifySignature(const VerificationKey& key, Algorithm alg, std::string_view signingInput,
                     std::string_view signature) {
  if (!keyFits(key, alg)) return false;  // the pinning holds here too, whatever the caller chose
  const bool ok = key.type == KeyType::Hmac ? verifyHmac(key.secret, alg, signingInput, signature)
                                            : verifyPublic(key, alg, signingInput, signature);
  if (!ok) takeOpenSslError();
  return ok;
}

}  // namespace tolvane
