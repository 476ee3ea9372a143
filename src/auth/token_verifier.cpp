// The steps of a verification, cheapest refusals first; the signature before the payload is parsed.
#include "auth/token_verifier.h"

#include <optional>

#include "auth/compact_token.h"
#include "auth/jose_json.h"
#include "auth/signature.h"

namespace tolvane {

// The capacity is kept beside the first generation because each reload builds a new cache of the
// same size.
TokenVerifier::TokenVerifier(KeySet keys, TokenRules rules, std::size_t cacheCapacity)
    : rules_(std::move(rules)),
      cacheCapacity_(cacheCapacity),
      current_(std::make_shared<Generation>(std::move(keys), cacheCapacity)) {}

std::shared_ptr<TokenVerifier::Generation> TokenVerifier::current() const {
  // The lock covers only the copy of the pointer; the copy keeps its generation alive after a
  // reload replaces it.
  std::lock_guard lock(mutex_);
  return current_;
}

TokenResult TokenVerifier::verify(std::string_view token, WallClock::time_point now) const {
  if (token.size() > kMaxTokenBytes) return refuse(Refusal::TooLong);  // before even hashing it
  // Lookup, keys and insert all use this one snapshot; calling current() again for the insert
  // could put a token checked with old keys into the new cache.
  const std::shared_ptr<Generation> generation = current();
  const TokenDigest digest = tokenDigest(token);
  if (VerifiedTokenPtr hit = generation->cache.find(digest, now)) return hit;

  Result<CompactToken, TokenRefusal> parts = decodeCompactToken(token);
  if (!parts) return parts.error();
  if (parts->alg == "none") return refuse(Refusal::AlgNone);
  const std::optional<Algorithm> alg = algorithmNamed(parts->alg);
  if (!alg) return refuse(Refusal::AlgUnsupported);
  Result<std::vector<const VerificationKey*>, TokenRefusal> keys = generation->keys.keysFor(*alg, parts->kid);
  if (!keys) return keys.error();
  bool verified = false;
  // The first key that verifies ends the loop; if none does, the token is refused as BadSignature.
  for (const VerificationKey* key : *keys) {
    verified = verifySignature(*key, *alg, parts->signingInput, parts->signature);
    if (verified) break;
  }
  if (!verified) return refuse(Refusal::BadSignature);

  std::optional<nlohmann::json> claims = parseJsonObject(parts->payload);
  if (!claims) return refuse(Refusal::BadPayload);
  Result<CheckedClaims, TokenRefusal> checked = checkClaims(*claims, rules_, now);
  if (!checked) return checked.error();
  auto granted = std::make_shared<const VerifiedToken>(std::move(checked->token));
  // If two threads verify one token at once, the cache keeps the first entry, and each call still
  // returns its own result.
  generation->cache.insert(digest, granted, checked->validFrom);
  return VerifiedTokenPtr(std::move(granted));
}

Result<void> TokenVerifier::reloadKeys(const KeySources& sources) {
  // Loading runs before the lock is taken, so verifications go on meanwhile, and a failure returns
  // with current_ untouched.
  Result<KeySet> keys = KeySet::load(sources);
  if (!keys) return keys.error();
  auto next = std::make_shared<Generation>(std::move(*keys), cacheCapacity_);
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
  return {};
}

// The temporary pointer holds the generation until summary() has returned, even if a reload swaps
// it.
std::string TokenVerifier::keySummary() const { return current()->keys.summary(); }

}  // namespace tolvane
