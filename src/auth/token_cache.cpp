// The cache's LRU list and index, and the token digest.
#include "auth/token_cache.h"

#include <openssl/evp.h>

#include <cassert>
#include <cstring>

namespace tolvane {

TokenDigest tokenDigest(std::string_view token) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // fetched once for the process
  TokenDigest digest{};
  unsigned int size = 0;
  const int ok = EVP_Digest(token.data(), token.size(), digest.data(), &size, sha256, nullptr);
  assert(ok == 1 && size == digest.size() && "SHA-256 is always in OpenSSL's default provider");
  (void)ok;
  return digest;
}

std::size_t TokenCache::DigestHash::operator()(const TokenDigest& d) const {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // a SHA-256 digest is already uniform
  return h;
}

std::shared_ptr<const VerifiedToken> TokenCache::find(const TokenDigest& digest, WallClock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(digest);
  if (it == index_.end()) return nullptr;
  const Entry& entry = *it->second;
  const bool started = !entry.validFrom || *entry.validFrom <= now;
  const bool ended = entry.token->expiry && now >= *entry.token->expiry;
  if (ended) {
    order_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  if (!started) return nullptr;  // a clock that went back: verify again, and keep the entry
  order_.splice(order_.begin(), order_, it->second);
  return entry.token;
}

void TokenCache::insert(const TokenDigest& digest, std::shared_ptr<const VerifiedToken> token,
                        std::optional<WallClock::time_point> validFrom) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(digest); it != index_.end()) {  // verified twice at once: keep one
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    index_.erase(order_.back().digest);
    order_.pop_back();
  }
  order_.push_front(Entry{digest, std::move(token), validFrom});
  index_.emplace(digest, order_.begin());
}

std::size_t TokenCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace tolvane
