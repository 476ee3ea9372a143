// The keys tokens are verified with, loaded from the JwtSecret and JwtKeyFile settings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "auth/algorithm.h"
#include "auth/refusal.h"
#include "auth/verification_key.h"
#include "core/result.h"

namespace tolvane {

// The two settings as the configuration holds them; reading the configuration is the caller's.
struct KeySources {
  // JwtSecret: the shared secret's bytes as they stand, or "@" and the path of a file holding
  // it (one final line end of the file, "\n" or "\r\n", is not part of the secret: editors and
  // `echo` add it). A secret that starts with "@" can only be given in a file. Empty: none.
  std::string secret;
  // JwtKeyFile: the path of a PEM file (public keys, certificates) or of a JWK Set in JSON (told
  // apart by a first character "{"). Empty: none.
  std::string keyFile;
};

// A shorter HMAC secret is refused: it could be found from any one token by trying secrets
// (RFC 7518 section 3.2 asks for the hash's size; 32 bytes is HS256's).
inline constexpr std::size_t kMinSecretBytes = 32;
// A larger secret or key file is refused before it is read whole.
inline constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;
// At most this many keys in all; each is a verification a token without kid may cost.
inline constexpr std::size_t kMaxKeys = 64;

// An immutable set of keys. Copies share the OpenSSL keys; any thread may use a set at once.
class KeySet {
 public:
  // Reads the files the settings name and builds the set; an error names the setting, the
  // file and what failed ("JwtKeyFile \"/etc/k.json\": key 2 (kid \"a\"): x is 31 bytes long,
  // not 32"). At least one of the two must be set.
  static Result<KeySet> load(const KeySources& sources);

  // The keys to try, in order, on a token of `alg` whose header names `kid` (empty: no kid).
  // A kid picks the keys with that kid, or, when no key has it, the keys without any kid (a
  // PEM key, the secret), so tokens that carry a kid still verify against a single key file;
  // without a kid every key is a candidate. Of those only the ones keyFits allows are kept.
  // Refused with UnknownKid when no key is a candidate, KeyMismatch when none of them fits.
  Result<std::vector<const VerificationKey*>, TokenRefusal> keysFor(Algorithm alg, std::string_view kid) const;

  const std::vector<VerificationKey>& keys() const { return keys_; }
  // What the set holds, for a log line: "an HMAC secret and 3 keys from \"/etc/jwks.json\" (1 skipped)".
  const std::string& summary() const { return summary_; }

 private:
  std::vector<VerificationKey> keys_;
  std::string summary_;
};

}  // namespace tolvane
