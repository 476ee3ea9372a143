// PEM blocks read one by one with OpenSSL's generic reader, each decoded by its label.
#include "auth/pem_keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "core/format.h"

namespace tolvane {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;

// One block as PEM_read_bio hands it out; the three buffers are OpenSSL's to free.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// The key a block's DER bytes hold, or an error text. Every byte must belong to the key.
Result<PkeyPtr> decodeBlock(const std::string& label, const unsigned char* der, long length) {
  const unsigned char* p = der;
  PkeyPtr key;
  if (label == "PUBLIC KEY") {
    key.reset(d2i_PUBKEY(nullptr, &p, length));
  } else if (label == "RSA PUBLIC KEY") {
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length));
  } else if (label == "CERTIFICATE") {
    X509Ptr cert(d2i_X509(nullptr, &p, length));
    if (cert) key.reset(X509_get_pubkey(cert.get()));
  } else if (label.find("PRIVATE KEY") != std::string::npos) {
    return makeError("holds a private key; only the public key belongs here");
  } else {
    return makeError(formatMessage("is a %q block, not a public key or certificate", label));
  }
  if (!key) return makeError(formatMessage("does not decode: %s", takeOpenSslError()));
  if (p != der + length) return makeError("has bytes after the key");
  return key;
}

}  // namespace

Result<std::vector<VerificationKey>> readPemKeys(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return makeError("out of memory");
  std::vector<VerificationKey> keys;
  for (int number = 1;; ++number) {
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      const std::string reason = takeOpenSslError();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;  // the end
      return makeError(formatMessage("PEM block %d cannot be read: %s", number, reason));
    }
    const std::string label = block.name;
    if (label == "EC PARAMETERS") continue;
    Result<PkeyPtr> key = decodeBlock(label, block.data, block.length);
    if (!key) return makeError(formatMessage("PEM block %d %s", number, key.errorText()));
    Result<KeyType> type = publicKeyType(key->get());
    if (!type) return makeError(formatMessage("PEM block %d: %s", number, type.errorText()));
    keys.push_back(publicVerificationKey(*type, std::move(*key)));
  }
  if (keys.empty()) return makeError("holds no PEM public key");
  return keys;
}

}  // namespace tolvane
