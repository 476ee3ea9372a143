// A small cache of verified tokens, keyed by the SHA-256 of the token: many sockets present one token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "auth/claims.h"

namespace tolvane {

using TokenDigest = std::array<std::uint8_t, 32>;

TokenDigest tokenDigest(std::string_view token);

// Thread-safe (any event loop may look up and insert; one short lock per call, never held
// while a token is verified). Holds at most `capacity` tokens and drops the least recently
// used one to make room. An entry is served only inside the window its token is valid in:
// from nbf less the leeway up to exp plus the leeway; outside it the entry is dropped and the
// lookup misses, so an expired token is verified again (and refused), never served. Only
// digests are kept, never a token's text. Refusals are not cached.
class TokenCache {
 public:
  // 4096 tokens of a few hundred bytes of patterns each: about a megabyte at most.
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit TokenCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  std::shared_ptr<const VerifiedToken> find(const TokenDigest& digest, WallClock::time_point now);
  // Capacity 0 keeps nothing.
  void insert(const TokenDigest& digest, std::shared_ptr<const VerifiedToken> token,
              std::optional<WallClock::time_point> validFrom);

  std::size_t size() const;

 private:
  struct Entry {
    TokenDigest digest;
    std::shared_ptr<const VerifiedToken> token;
    std::optional<WallClock::time_point> validFrom;
  };
  struct DigestHash {
    std::size_t operator()(const TokenDigest& d) const;
  };
  using Order = std::list<Entry>;  // most recently used first

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards order_ and index_
  Order order_;
  std::unordered_map<TokenDigest, Order::iterator, DigestHash> index_;
};

}  // namespace tolvane
