// Token verification as a socket's request needs it: decode, pick the keys, verify, judge the claims, cache.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/claims.h"
#include "auth/key_set.h"
#include "auth/refusal.h"
#include "auth/token_cache.h"
#include "core/result.h"

namespace tolvane {

using VerifiedTokenPtr = std::shared_ptr<const VerifiedToken>;
using TokenResult = Result<VerifiedTokenPtr, TokenRefusal>;

// Thread-safe: every event loop verifies with the one verifier, and a reload may run meanwhile.
class TokenVerifier {
 public:
  TokenVerifier(KeySet keys, TokenRules rules, std::size_t cacheCapacity = TokenCache::kDefaultCapacity);
  TokenVerifier(const TokenVerifier&) = delete;
  TokenVerifier& operator=(const TokenVerifier&) = delete;

  // What `token` grants at `now`, or why it is refused. In order: the size (kMaxTokenBytes),
  // the cache, the compact form and header, the algorithm (alg none and unknown algorithms
  // refused), the keys that may verify it (KeySet::keysFor), the signature (tried with each of
  // them), and only then the payload's JSON and the claims (checkClaims). A token that passes
  // is cached. The refusal's text never holds any part of the token.
  TokenResult verify(std::string_view token, WallClock::time_point now) const;

  // Loads the keys again, as on SIGHUP. On success the new keys verify every later token and
  // the cache starts empty, so a key taken out of the files stops granting at once. On failure
  // the keys in use stay, and the error is returned for the caller to log.
  Result<void> reloadKeys(const KeySources& sources);

  std::string keySummary() const;

 private:
  // A key set with the cache of the tokens it verified; a reload replaces both together, so
  // a verification still running on the old keys can only fill the old, dropped cache.
  struct Generation {
    Generation(KeySet k, std::size_t capacity) : keys(std::move(k)), cache(capacity) {}
    const KeySet keys;
    TokenCache cache;
  };

  std::shared_ptr<Generation> current() const;

  const TokenRules rules_;
  const std::size_t cacheCapacity_;
  mutable std::mutex mutex_;  // guards current_ (the pointer, not what it points to)
  std::shared_ptr<Generation> current_;
};

}  // namespace tolvane
