// The client fleet: sockets laid out over channels and workers, opened at a ramp, reconnected, reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "options.h"
#include "worker.h"

namespace tolvane::load {

struct ConnectPhase {
  double seconds = 0;  // from the first connect to the last socket open or failed
  std::uint64_t opened = 0;
  std::uint64_t failed = 0;
  bool complete = false;  // every socket is open or failed (false when interrupted)
};

// Socket i < sockets is on channel i % channels. With reconnects, sockets whose (i / channels) is odd
// form the reconnecting half (every channel has some); the rest stay connected for the whole run.
// Stuck sockets come after them, stuckPerChannel per channel.
class Fleet {
 public:
  static Result<std::unique_ptr<Fleet>> create(const LoadOptions& options);
  ~Fleet();

  ConnectPhase connectAll(const std::atomic<bool>& stop);
  // Zeroes every per-socket count and the latency histogram: the measurement window starts now.
  void beginWindow();
  void setTrial(std::uint32_t trial) { target_.trial.store(trial); }
  // Closes and reopens the next `count` sockets of the reconnecting half, round robin.
  void reconnectSome(int count);
  WorkerReport collect();
  void releaseStuck();

  std::uint64_t stableDelivered() const;
  std::uint64_t textSeen() const;
  int openNow() const;
  int totalSockets() const { return static_cast<int>(roles_.size()); }
  int stableOnChannel(int channel) const { return stablePerChannel_[static_cast<std::size_t>(channel)]; }
  int reconnectingCount() const { return static_cast<int>(reconnectPool_.size()); }
  const std::vector<std::string>& channelNames() const { return channelNames_; }

 private:
  Fleet(const LoadOptions& options) : options_(options) {}
  Worker& workerOf(int index) { return *workers_[static_cast<std::size_t>(index) % workers_.size()]; }
  // Connect attempts finished (open or failed) over all workers, ever; `opened` gets the open ones.
  std::uint64_t completedNow(std::uint64_t& opened) const;

  LoadOptions options_;
  FleetTarget target_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<SocketRole> roles_;
  std::vector<int> channelOf_;
  std::vector<int> stablePerChannel_;
  std::vector<int> reconnectPool_;
  std::size_t reconnectCursor_ = 0;
  std::vector<std::string> channelNames_;
};

}  // namespace tolvane::load
