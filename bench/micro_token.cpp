// Micro-benchmarks of token verification: each algorithm without the cache, a cache hit, and the quick refusals.
// The tokens and keys are those of the unit tests' table (tests/unit/data/tokens.tsv).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "auth/token_verifier.h"
#include "token_table.h"

namespace {

using tolvane::testing::TokenRow;

constexpr std::array<const char*, 10> kRows = {
    "HS256 valid", "HS512 valid", "RS256 valid", "RS512 valid",       "PS256 valid",
    "ES256 valid", "ES384 valid", "EdDSA valid", "JWKS RS256 by kid", "8192 bytes, valid",
};

// One verifier without a cache and one with, per row, shared by every benchmark thread.
struct Subject {
  const TokenRow* row;
  std::unique_ptr<tolvane::TokenVerifier> uncached;
  std::unique_ptr<tolvane::TokenVerifier> cached;
};

const std::vector<Subject>& subjects() {
  static const std::vector<TokenRow> rows = tolvane::testing::loadTokenRows();
  static const std::vector<Subject> made = [] {
    std::vector<Subject> out;
    for (const char* name : kRows) {
      const TokenRow& row = tolvane::testing::tokenRow(rows, name);
      auto make = [&](std::size_t capacity) {
        return std::make_unique<tolvane::TokenVerifier>(*tolvane::KeySet::load(row.keys), row.rules, capacity);
      };
      out.push_back(Subject{&row, make(0), make(tolvane::TokenCache::kDefaultCapacity)});
    }
    return out;
  }();
  return made;
}

void verify(benchmark::State& state, bool useCache) {
  const Subject& s = subjects()[static_cast<std::size_t>(state.range(0))];
  const tolvane::TokenVerifier& verifier = useCache ? *s.cached : *s.uncached;
  state.SetLabel(s.row->name);
  if (!verifier.verify(s.row->token, s.row->now).ok()) state.SkipWithError("the row's token is refused");
  for (auto _ : state) benchmark::DoNotOptimize(verifier.verify(s.row->token, s.row->now));
}

void verifyUncached(benchmark::State& state) { verify(state, false); }
void verifyCacheHit(benchmark::State& state) { verify(state, true); }
BENCHMARK(verifyUncached)->DenseRange(0, kRows.size() - 1);
BENCHMARK(verifyCacheHit)->DenseRange(0, kRows.size() - 1);
// Many event loops at once: OpenSSL's shared state for RS256 and ES256, the cache's lock for a hit.
BENCHMARK(verifyUncached)->Arg(2)->Arg(5)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(verifyCacheHit)->Arg(2)->Threads(1)->Threads(4)->UseRealTime();

// Refusals that must stay cheap whatever a client sends: an oversized token, and one whose
// header already fails.
void refuseOversized(benchmark::State& state) {
  const Subject& s = subjects()[0];
  const std::string token(std::size_t{1} << 20, 'A');
  for (auto _ : state) benchmark::DoNotOptimize(s.cached->verify(token, s.row->now));
}
BENCHMARK(refuseOversized);

void refuseAlgNone(benchmark::State& state) {
  const Subject& s = subjects()[0];
  const std::string token = "eyJhbGciOiJub25lIn0.eyJjaGFubmVscyI6WyIqIl19.";
  for (auto _ : state) benchmark::DoNotOptimize(s.cached->verify(token, s.row->now));
}
BENCHMARK(refuseAlgNone);

}  // namespace
