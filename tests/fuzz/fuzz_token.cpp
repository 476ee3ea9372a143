// Fuzz target for the token decoder and verifier, and the key file readers; the first byte picks the mode.
//   mode 0: the input is a token. Whatever it holds, it is granted only if its signature is
//           the HMAC of its first two parts under the fixed secret, as computed here apart.
//   mode 1: the input is a header and a payload, split at the first NUL byte, signed here with
//           HS256; a grant needs the header's alg to be HS256, gives the payload's channels
//           as its patterns, and is the same when asked again (from the cache).
//   mode 2: the input is a key file, read as a JWK Set and as PEM: neither may crash.
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "auth/jwks.h"
#include "auth/pem_keys.h"
#include "auth/token_verifier.h"

namespace {

using tolvane::TokenResult;

constexpr std::string_view kSecret = "fuzz-secret-fuzz-secret-fuzz-secret-0123";
const tolvane::WallClock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// A base64url encoder of its own, so that the oracle does not lean on the decoder it judges.
std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string hmacOf(const EVP_MD* md, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

const tolvane::TokenVerifier& verifier(bool strict) {
  auto make = [](bool withRules) {
    tolvane::TokenRules rules;
    if (withRules) {
      rules.audiences = {"fuzz"};
      rules.issuer = "https://fuzz.test";
    }
    return new tolvane::TokenVerifier(*tolvane::KeySet::load(tolvane::KeySources{std::string(kSecret), ""}), rules, 64);
  };
  static const tolvane::TokenVerifier* open = make(false);
  static const tolvane::TokenVerifier* checked = make(true);
  return strict ? *checked : *open;
}

void checkToken(std::string_view token, bool strict) {
  TokenResult result = verifier(strict).verify(token, kNow);
  if (!result.ok()) return;
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) std::abort();
  const std::string_view input = token.substr(0, dot);
  const std::string_view signature = token.substr(dot + 1);
  if (signature != hmacOf(EVP_sha256(), input) && signature != hmacOf(EVP_sha384(), input) &&
      signature != hmacOf(EVP_sha512(), input)) {
    std::abort();  // granted without the secret's signature
  }
}

void checkSigned(std::string_view header, std::string_view payload, bool strict) {
  const std::string input = encode(header) + "." + encode(payload);
  const std::string token = input + "." + hmacOf(EVP_sha256(), input);
  TokenResult first = verifier(strict).verify(token, kNow);
  TokenResult again = verifier(strict).verify(token, kNow);
  if (first.ok() != again.ok() || (!first.ok() && first.errorText() != again.errorText())) std::abort();
  if (!first.ok()) return;
  const nlohmann::json h = nlohmann::json::parse(header, nullptr, false);
  const nlohmann::json p = nlohmann::json::parse(payload, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "HS256") std::abort();  // an HS256 signature for another alg
  if (!p.is_object() || nlohmann::json((*first)->patterns) != p.at("channels")) std::abort();
  if ((*again)->patterns != (*first)->patterns) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool strict = (data[0] / 3) % 2 == 1;
  switch (data[0] % 3) {
    case 0: checkToken(body, strict); break;
    case 1: {
      const std::size_t nul = body.find('\0');
      checkSigned(body.substr(0, nul), nul == std::string_view::npos ? std::string_view{} : body.substr(nul + 1),
                  strict);
      break;
    }
    default: {
      tolvane::Result<tolvane::JwksKeys> jwks = tolvane::readJwks(body);
      tolvane::Result<std::vector<tolvane::VerificationKey>> pem = tolvane::readPemKeys(body);
      if (jwks.ok() && jwks->keys.empty()) std::abort();
      if (pem.ok() && pem->empty()) std::abort();
      break;
    }
  }
  return 0;
}
