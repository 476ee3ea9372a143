// Micro-benchmarks of the glob matcher: compile plus match, as channelValid does on every request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "web/channel/glob.h"
#include "web/channel/patterns.h"

namespace {

struct GlobInput {
  const char* pattern;
  const char* name;
};

constexpr GlobInput kInputs[] = {
    {"*", "orders"},
    {"orders", "orders"},
    {"ord*s", "orders-europe-north-s"},
    {"[a-c]*", "cherries"},
    {"job-[[:digit:]][[:digit:]]*", "job-42-nightly"},
    {"*-[[:alpha:]]*-*", "tenant-acme-events-2024"},
};

void compileAndMatch(benchmark::State& state) {
  const GlobInput& in = kInputs[state.range(0)];
  state.SetLabel(in.pattern);
  for (auto _ : state) {
    tolvane::Result<tolvane::GlobPattern> p = tolvane::compileGlob(in.pattern);
    benchmark::DoNotOptimize(p.ok() && p->matches(in.name));
  }
}
BENCHMARK(compileAndMatch)->DenseRange(0, std::size(kInputs) - 1);

void matchOnly(benchmark::State& state) {
  const GlobInput& in = kInputs[state.range(0)];
  state.SetLabel(in.pattern);
  tolvane::Result<tolvane::GlobPattern> p = tolvane::compileGlob(in.pattern);
  for (auto _ : state) benchmark::DoNotOptimize(p->matches(in.name));
}
BENCHMARK(matchOnly)->DenseRange(0, std::size(kInputs) - 1);

// The worst case for "*": every star but the last retried against a long run of one letter.
void backtrackingWorstCase(benchmark::State& state) {
  tolvane::Result<tolvane::GlobPattern> p = tolvane::compileGlob("*a*a*a*a*a*a*a*a*b");
  const std::string name(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(p->matches(name));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(backtrackingWorstCase)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

// A typical configuration: a few patterns, the allowed name matched by the last one.
void channelValidAllowed(benchmark::State& state) {
  const std::vector<std::string> patterns = {"orders", "jobs-*", "[[:alpha:]]*-events"};
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::channelValid("tenant-events", patterns));
}
BENCHMARK(channelValidAllowed);

}  // namespace
