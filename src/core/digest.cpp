// SHA-1 and Base64 on top of OpenSSL's EVP interface (the low-level SHA1_* calls are deprecated).
#include "core/digest.h"

#include <openssl/evp.h>

#include <cassert>

namespace tolvane {

Sha1Digest sha1(std::string_view data) {
  Sha1Digest digest{};
  unsigned int size = 0;
  const int ok = EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr);
  assert(ok == 1 && size == digest.size() && "SHA-1 is always available in OpenSSL's default provider");
  (void)ok;
  return digest;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  // EVP_EncodeBlock writes 4 characters per 3 bytes (rounded up) plus a terminating NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tolvane
