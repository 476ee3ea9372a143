// Micro-benchmarks of WebSocket frame header encoding for each header size.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "web/ws/websocket.h"

namespace {

void encodeHeader(benchmark::State& state) {
  const auto length = static_cast<std::uint64_t>(state.range(0));
  tolvane::FrameHeaderBuffer buf{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(tolvane::encodeFrameHeader(tolvane::Opcode::Text, length, buf));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(encodeHeader)->Arg(5)->Arg(5000)->Arg(1 << 20);

}  // namespace
