// The token cache: its bound and eviction order, the validity window of an entry, and its use from several threads.
#include "auth/token_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

using std::chrono::seconds;

// These tests drive a cache that maps a token's digest to its verified form. Time is passed to
// each lookup, so the fixed kNow lets the tests place an entry before, inside or after its window
// without waiting. Entries come from granting(), whose single pattern repeats the token's text, so
// a hit can be checked for belonging to the token that was asked for.
const WallClock::time_point kNow{seconds(1'700'000'000)};

std::shared_ptr<const VerifiedToken> granting(std::string pattern, std::optional<WallClock::time_point> expiry = {}) {
  auto token = std::make_shared<VerifiedToken>();
  token->patterns = {std::move(pattern)};
  token->expiry = expiry;
  return token;
}

TEST(TokenCache, DigestIsTheTokensSha256) {
  const TokenDigest d = tokenDigest("abc");  // FIPS 180-2's first example
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[1], 0x78);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_NE(tokenDigest("abc."), d);
}

TEST(TokenCache, DropsTheLeastRecentlyUsed) {
  TokenCache cache(3);
  for (const char* t : {"a", "b", "c"}) cache.insert(tokenDigest(t), granting(t), {});
  ASSERT_NE(cache.find(tokenDigest("a"), kNow), nullptr);  // "b" is now the oldest
  cache.insert(tokenDigest("d"), granting("d"), {});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(tokenDigest("b"), kNow), nullptr);
  for (const char* t : {"a", "c", "d"}) {
    auto hit = cache.find(tokenDigest(t), kNow);
    ASSERT_NE(hit, nullptr) << t;
    EXPECT_EQ(hit->patterns.front(), t);
  }
}

TEST(TokenCache, ServesOnlyInsideTheValidWindow) {
  TokenCache cache;
  const TokenDigest d = tokenDigest("t");
  // The entry is served from kNow - 5 s, inclusive, up to kNow + 10 s, exclusive. The lookups run
  // in time order because the one at the expiry removes the entry.
  cache.insert(d, granting("t", kNow + seconds(10)), kNow - seconds(5));
  EXPECT_EQ(cache.find(d, kNow - seconds(6)), nullptr) << "before nbf less the leeway";
  EXPECT_EQ(cache.size(), 1u) << "kept for later";
  EXPECT_NE(cache.find(d, kNow - seconds(5)), nullptr);
  EXPECT_NE(cache.find(d, kNow + seconds(9)), nullptr);
  EXPECT_EQ(cache.find(d, kNow + seconds(10)), nullptr) << "at the expiry";
  EXPECT_EQ(cache.size(), 0u) << "an expired entry is dropped";
}

TEST(TokenCache, CapacityZeroKeepsNothing) {
  TokenCache cache(0);
  cache.insert(tokenDigest("t"), granting("t"), {});
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find(tokenDigest("t"), kNow), nullptr);
}

TEST(TokenCache, SharedByThreadsStaysWithinItsBound) {
  TokenCache cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 200 share no factor, so each thread walks through all 200 tokens every 200 rounds,
        // offset by its number. That is far more than 64, which keeps entries being evicted while
        // other threads look them up.
        const std::string token = std::to_string((i * 7 + t) % 200);
        const TokenDigest d = tokenDigest(token);
        if (auto hit = cache.find(d, kNow)) {
          EXPECT_EQ(hit->patterns.front(), token);
        } else {
          cache.insert(d, granting(token), {});
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The size is exact because no entry has an expiry: once 64 are in, each further insertion
  // replaces one.
  EXPECT_EQ(cache.size(), 64u);
}

}  // namespace
}  // namespace tolvane
