// Command line of tolvane-load: every knob of a run, parsed into one plain record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace tolvane::load {

enum class Mode { kLoad, kIdle, kMax };

struct LoadOptions {
  Mode mode = Mode::kLoad;

  // Where the server is and which channels the sockets ask for.
  std::string host = "127.0.0.1";
  int port = 7700;
  std::string basePath = "/";
  std::string channelPrefix = "load";
  int channels = 1;

  // The client fleet.
  int sockets = 100;
  double rampPerSecond = 0;  // 0: as fast as the pending limit allows
  int maxPending = 256;      // connects and handshakes in flight at once
  int threads = 2;
  // 0: the kernel picks the source address. N: socket i connects from 127.0.0.(2 + i mod N), so that
  // more sockets than one address's ephemeral ports can reach one server port.
  int sourceAddresses = 0;
  bool pong = false;
  double connectTimeoutSeconds = 10;
  double reconnectFraction = 0;  // of the sockets, closed and reopened every second
  int stuckPerChannel = 0;       // extra sockets per channel that never read after the handshake
  int stuckReceiveBuffer = 4096;

  // The notification pump.
  std::string dbConnInfo;  // empty: DATABASE_URL, else libpq's PG* variables
  int pumps = 1;
  double rate = 1000;  // notifications/s over all channels; 0: as fast as possible
  int size = 64;       // payload bytes, padded
  int batch = 0;       // notifications per statement; 0: chosen from the rate
  double durationSeconds = 10;
  double drainSeconds = 10;  // how long to wait for the last frames after the pump stops

  // Saturation sweep.
  double p99LimitMs = 100;
  int bisectSteps = 5;

  // Server sampling.
  int pid = 0;
  int sampleIntervalMs = 500;

  bool check = false;                // exit status 3 when a well-behaved socket missed a frame
  bool quiet = false;                // no human summary on stderr
  std::vector<std::string> headers;  // --header: extra handshake header lines ("Authorization: Bearer ...")
};

Result<LoadOptions> parseOptions(int argc, char** argv);

std::string usageText();

}  // namespace tolvane::load
