// Each JWK built into an OpenSSL key from its members (EVP_PKEY_fromdata), then checked.
#include "auth/jwks.h"

#include <openssl/core_names.h>

#include <array>
#include <optional>
#include <string>

#include "auth/base64url.h"
#include "auth/jose_json.h"
#include "core/format.h"

namespace tolvane {
namespace {

using Json = nlohmann::json;

// A JWK's outcome: a key, a reason to skip it, or an error.
struct JwkOutcome {
  std::optional<VerificationKey> key;
  std::string error;  // empty with neither key nor error: skipped
};

// The text must not be empty: readJwks tells an error from a skipped key only by whether error
// holds something.
JwkOutcome failed(std::string text) { return JwkOutcome{std::nullopt, std::move(text)}; }
JwkOutcome skipped() { return JwkOutcome{}; }

// A member that must be present as base64url; `bytes`, when not 0, is its exact length.
std::optional<std::string> binaryMember(const Json& jwk, const char* name, std::size_t bytes, std::string& error) {
  auto it = jwk.find(name);
  std::optional<std::string> value;
  // Absent, of another type and undecodable all leave value without content, so one message serves
  // the three. An empty string decodes to zero bytes and is refused with them.
  if (it != jwk.end() && it->is_string()) value = decodeBase64Url(it->get_ref<const std::string&>());
  if (!value || value->empty()) {
    error = formatMessage("%s is missing or not base64url", name);
    return std::nullopt;
  }
  if (bytes != 0 && value->size() != bytes) {
    error = formatMessage("%s is %d bytes long, not %d", name, value->size(), bytes);
    return std::nullopt;
  }
  return value;
}

// A key built from OSSL_PARAMs by the key manager `type` ("RSA", "EC").
Result<PkeyPtr> keyFromParams(const char* type, OSSL_PARAM_BLD* build) {
  // The builder refers to the caller's numbers and strings until this call copies them into the
  // parameter array, so whatever was pushed must still be alive here. Both callers keep theirs as
  // locals until this function returns.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // A raw pointer, because OpenSSL writes the new key through it; PkeyPtr takes ownership once the
  // import has succeeded.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return makeError(formatMessage("not a valid key: %s", takeOpenSslError()));
  }
  return PkeyPtr(key);
}

// The bytes are read as an unsigned big-endian number: the exponent "AQAB" decodes to 01 00 01,
// which becomes 65537. The result is null when OpenSSL cannot allocate, which rsaKey checks.
BignumPtr bignumOf(const std::string& bytes) {
  return BignumPtr(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

Result<PkeyPtr> rsaKey(const Json& jwk) {
  std::string error;
  // The length 0 lets a modulus of any size through. The exponent is read only after n succeeded,
  // so error holds the first failure and is not overwritten.
  std::optional<std::string> n = binaryMember(jwk, "n", 0, error);
  std::optional<std::string> e = n ? binaryMember(jwk, "e", 0, error) : std::nullopt;
  if (!e) return makeError(error);
  BignumPtr modulus = bignumOf(*n);
  BignumPtr exponent = bignumOf(*e);
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    // The returned text is dropped; the call is made to empty this thread's error queue.
    takeOpenSslError();
    return makeError("out of memory");
  }
  return keyFromParams("RSA", build.get());
}

Result<PkeyPtr> ecKey(const Json& jwk, const char* group, std::size_t coordinateBytes) {
  std::string error;
  // The exact length matters because the point below has no separators: x and y are told apart by
  // position alone. For P-256 the point is 1 + 32 + 32 = 65 bytes, for P-384 1 + 48 + 48 = 97.
  std::optional<std::string> x = binaryMember(jwk, "x", coordinateBytes, error);
  std::optional<std::string> y = x ? binaryMember(jwk, "y", coordinateBytes, error) : std::nullopt;
  if (!y) return makeError(error);
  const std::string point = '\x04' + *x + *y;  // the uncompressed point encoding (SEC 1)
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  // The length 0 tells OpenSSL to measure the group name itself as a terminated string.
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    takeOpenSslError();
    return makeError("out of memory");
  }
  return keyFromParams("EC", build.get());
}

Result<PkeyPtr> ed25519Key(const Json& jwk) {
  std::string error;
  // An Ed25519 public key is these 32 bytes and nothing more, so it is imported raw, without the
  // parameter builder.
  std::optional<std::string> x = binaryMember(jwk, "x", 32, error);
  if (!x) return makeError(error);
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()),
                                          x->size()));
  if (!key) return makeError(formatMessage("not a valid key: %s", takeOpenSslError()));
  return key;
}

bool hasAny(const Json& jwk, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A member counts even when its value is null or malformed.
    if (jwk.contains(name)) return true;
  }
  return false;
}

// Whether the key is meant for signatures, by "use" and "key_ops" where they are given.
bool forSignatures(const Json& jwk) {
  auto use = jwk.find("use");
  // A use that is not a string compares unequal to "sig" too, so such a key is skipped and is not
  // an error.
  if (use != jwk.end() && *use != "sig") return false;
  auto ops = jwk.find("key_ops");
  if (ops == jwk.end()) return true;
  if (!ops->is_array()) return false;
  // One "verify" is enough, whatever stands beside it; an empty list has none and the key is
  // skipped.
  for (const Json& op : *ops) {
    if (op == "verify") return true;
  }
  return false;
}

JwkOutcome readJwk(const Json& jwk) {
  if (!jwk.is_object()) return failed("not a JSON object");
  // This comes before the other members are looked at, so an encryption key with a broken or
  // missing kty is skipped and does not fail the whole set.
  if (!forSignatures(jwk)) return skipped();
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) return failed("kty is missing or not a string");
  VerificationKey out;
  if (auto kid = jwk.find("kid"); kid != jwk.end()) {
    if (!kid->is_string()) return failed("kid is not a string");
    out.kid = kid->get<std::string>();
  }
  if (auto alg = jwk.find("alg"); alg != jwk.end()) {
    if (!alg->is_string()) return failed("alg is not a string");
    out.alg = algorithmNamed(alg->get_ref<const std::string&>());
    if (!out.alg) return skipped();  // an algorithm of another kind, such as RSA-OAEP
  }
  const std::string& type = kty->get_ref<const std::string&>();
  // A placeholder, since the key is made in one of the branches below. Each branch either assigns
  // it or returns, so the empty error text never reaches the check after them.
  Result<PkeyPtr> key = makeError("");
  if (type == "RSA") {
    if (hasAny(jwk, {"d", "p", "q", "dp", "dq", "qi", "oth"}))
      return failed("private key members are present; only the public key belongs here");
    key = rsaKey(jwk);
  } else if (type == "EC" || type == "OKP") {
    // Tested before the curve, so a private key is an error even on a curve that would otherwise
    // be skipped.
    if (jwk.contains("d")) return failed("private key members are present; only the public key belongs here");
    auto crv = jwk.find("crv");
    if (crv == jwk.end() || !crv->is_string()) return failed("crv is missing or not a string");
    if (type == "EC" && *crv == "P-256") {
      key = ecKey(jwk, "P-256", 32);
    } else if (type == "EC" && *crv == "P-384") {
      key = ecKey(jwk, "P-384", 48);
    } else if (type == "OKP" && *crv == "Ed25519") {
      key = ed25519Key(jwk);
    } else {
      return skipped();  // P-521, secp256k1, X25519, Ed448
    }
  } else {
    return skipped();  // "oct" and any later kind
  }
  if (!key) return failed(key.errorText());
  // The type is taken from the key OpenSSL built, not from kty and crv, so alg is compared with
  // the key that will be used.
  Result<KeyType> keyType = publicKeyType(key->get());
  if (!keyType) return failed(keyType.errorText());
  out.type = *keyType;
  if (out.alg && keyTypeFor(*out.alg) != out.type) {
    return failed(formatMessage("alg %s does not fit the key", algorithmName(*out.alg)));
  }
  out.publicKey = sharePkey(std::move(*key));
  return JwkOutcome{std::move(out), {}};
}

// Also called for list entries that are not objects, which have no kid to look up and are named by
// number alone.
std::string jwkName(std::size_t number, const Json& jwk) {
  std::string name = formatMessage("key %d", number);
  if (jwk.is_object()) {
    auto kid = jwk.find("kid");
    if (kid != jwk.end() && kid->is_string()) name += formatMessage(" (kid %q)", kid->get_ref<const std::string&>());
  }
  return name;
}

}  // namespace

// The first malformed key fails the whole set, while skipped keys are only counted.
Result<JwksKeys> readJwks(std::string_view text) {
  std::optional<Json> doc = parseJsonObject(text);
  if (!doc) return makeError("is not a JSON object (or names a member twice)");
  // Wraps a lone JWK so that one loop serves both forms. The list pointer refers either to this
  // array or into doc, so both must live until the loop ends. When keys and kty are both present,
  // keys wins.
  Json single = Json::array();
  const Json* list = &single;
  if (auto keys = doc->find("keys"); keys != doc->end()) {
    if (!keys->is_array()) return makeError("has a keys member that is not a list");
    list = &*keys;
  } else if (doc->contains("kty")) {
    single.push_back(*doc);
  } else {
    return makeError("is neither a JWK Set (keys) nor a JWK (kty)");
  }
  // Counts every entry, those that would be skipped included, and runs before any key is built.
  if (list->size() > kMaxJwksKeys) {
    return makeError(formatMessage("holds %d keys, more than %d", list->size(), kMaxJwksKeys));
  }
  JwksKeys out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    JwkOutcome one = readJwk((*list)[i]);
    if (!one.error.empty()) return makeError(formatMessage("%s: %s", jwkName(i + 1, (*list)[i]), one.error));
    if (!one.key) {
      ++out.skipped;
      continue;
    }
    out.keys.push_back(std::move(*one.key));
  }
  // An empty keys list also ends here, with 0 skipped.
  if (out.keys.empty()) return makeError(formatMessage("holds no key for JWS signatures (%d skipped)", out.skipped));
  return out;
}

}  // namespace tolvane
