// Micro-benchmarks of log lines: a message's formatting, a whole line, and a disabled level's cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/format.h"
#include "core/log.h"

namespace {

using tolvane::Level;
using tolvane::Logger;

// The per-frame debug line of a socket, filled in as when the debug level is on.
void formatNotificationMessage(benchmark::State& state) {
  const std::string payload(64, 'x');
  std::int64_t socket = 4711;
  for (auto _ : state) {
    benchmark::DoNotOptimize(socket);
    std::string msg = tolvane::formatMessage("sending notification to web socket %d: %s", socket, payload);
    benchmark::DoNotOptimize(msg.data());
  }
}
BENCHMARK(formatNotificationMessage);

// A line with a quoted message, as written to standard error (the write itself left out).
void formatWholeLine(benchmark::State& state) {
  const std::string time = tolvane::formatTime(std::chrono::system_clock::now());
  const std::string msg = "Listening to the 'orders' database channel\n";
  for (auto _ : state) {
    std::string line = Logger::formatLine(time, Level::Info, msg, {});
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(formatWholeLine);

// The time stamp of every line.
void formatTimeStamp(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string stamp = tolvane::formatTime(now);
    benchmark::DoNotOptimize(stamp.data());
  }
}
BENCHMARK(formatTimeStamp);

// What a debug line costs on the hot path at the default level: one relaxed load.
void disabledDebugLine(benchmark::State& state) {
  Logger logger(-1, Level::Info);
  const std::string payload(64, 'x');
  std::int64_t socket = 4711;
  for (auto _ : state) {
    logger.logf(Level::Debug, "sending notification to web socket %d: %s", socket, payload);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(disabledDebugLine);

}  // namespace
