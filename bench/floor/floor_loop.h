// Floor sender: one thread's loop: accept and upgrade its share of the sockets, then write the
// same frame to each of them at the given rate, as a bare server would and nothing more.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "frame_writer.h"

namespace tolvane::floor {

struct FloorOptions {
  int port = 9000;
  int sockets = 1000;
  int threads = 8;
  double rate = 10;  // frames/s to every socket
  int size = 64;     // payload bytes, padded
  double durationSeconds = 10;
  double holdSeconds = 60;  // after the last frame, before the process ends by itself
  WriteMode mode = WriteMode::kSendmsg;
  int batch = 4096;          // io_uring submission queue: sends per submit
  bool pin = false;          // pin loop i to the i-th CPU the process may use
  bool incomingCpu = false;  // SO_INCOMING_CPU on loop i's listener (with pin)
  bool shuffle = false;      // walk a loop's sockets in a random order, not in accept order
};

// What the loops share: how many sockets are open, and the moment sending started.
struct FloorShared {
  std::atomic<int> open{0};
  std::atomic<std::int64_t> startMonoNs{0};
  std::atomic<std::int64_t> startRealNs{0};
};

struct LoopResult {
  WriteCounts frames;
  long long pings = 0;
  int sockets = 0;
};

// Runs one loop to its end (the last frame written). `cpu` is where it is pinned, or -1.
LoopResult runFloorLoop(const FloorOptions& options, FloorShared& shared, int cpu);

}  // namespace tolvane::floor
