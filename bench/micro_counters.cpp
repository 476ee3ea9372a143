// Micro-benchmarks of the counting on the hot path: a per-thread add, a histogram observation, and the
// count of one write's notification frames with their delays; and the sum a scrape makes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/thread_counters.h"
#include "web/ws/ws_counters.h"
#include "web/ws/ws_frames.h"

namespace {

using tolvane::Counter;
using tolvane::WsFrames;

const Counter benchCounter;

void counterAdd(benchmark::State& state) {
  for (auto _ : state) {
    benchCounter.add();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(counterAdd);

void histogramObserve(benchmark::State& state) {
  std::int64_t value = 0;
  for (auto _ : state) {
    tolvane::notificationDelay.observe(value);
    value = (value + 7'777'777) % 20'000'000'000;  // walks every bucket
    benchmark::ClobberMemory();
  }
}
BENCHMARK(histogramObserve);

// What a write of n notification frames adds: one clock read, then per frame a bucket and the sums.
void countFramesOfWrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<tolvane::RelayMessage> run;
  for (std::size_t i = 0; i < n; ++i) {
    tolvane::Notification note{1, "orders", std::make_shared<const std::string>(64, 'x')};
    note.arrived = std::chrono::steady_clock::now();
    run.push_back(std::make_shared<const tolvane::Notification>(std::move(note)));
  }
  WsFrames frames;
  for (const tolvane::RelayMessage& note : run) frames.addText(note);
  const boost::system::error_code ok;
  for (auto _ : state) {
    tolvane::countFrames(frames, ok);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(countFramesOfWrite)->Arg(1)->Arg(16);

// A scrape's sum of one counter over the threads that have counted (here: the benchmark's own).
void counterSum(benchmark::State& state) {
  benchCounter.add();
  for (auto _ : state) benchmark::DoNotOptimize(benchCounter.value());
}
BENCHMARK(counterSum);

}  // namespace
