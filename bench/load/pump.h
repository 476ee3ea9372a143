// The notification pump: PostgreSQL sessions that send stamped NOTIFYs at a target rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

struct pg_conn;

namespace tolvane::load {

struct PumpPlan {
  std::uint32_t trial = 1;
  double rate = 1000;  // notifications/s over all pumps and channels; 0: as fast as possible
  double durationSeconds = 10;
  int size = 64;
  int batch = 0;  // 0: chosen from the rate
};

struct PumpTotals {
  std::vector<std::uint64_t> sentPerChannel;  // summed over pumps
  std::uint64_t sent = 0;
  std::uint64_t statements = 0;
  double seconds = 0;  // from the start to the last pump's last commit
  int batch = 0;
  std::string error;  // the first failure of a pump, which then stopped
};

// Each pump is one connection with its own thread; libpq blocks there, nowhere else.
// Pump p sends notification j of a run to channel (j + p) % channels, stamped with a sequence number
// that counts per (pump, channel) from 1, so every socket can check its stream.
class PumpSet {
 public:
  static Result<std::unique_ptr<PumpSet>> connect(const std::string& connInfo, int pumps,
                                                  std::vector<std::string> channels);
  ~PumpSet();
  PumpSet(const PumpSet&) = delete;
  PumpSet& operator=(const PumpSet&) = delete;

  void start(const PumpPlan& plan);
  bool running() const { return runningPumps_.load() > 0; }
  std::uint64_t sentSoFar() const { return sentSoFar_.load(std::memory_order_relaxed); }
  PumpTotals wait();
  void stop() { stop_.store(true); }

 private:
  struct Lane {
    pg_conn* conn = nullptr;
    std::vector<std::uint64_t> sent;
    std::uint64_t statements = 0;
    std::string error;
    double seconds = 0;
  };

  PumpSet() = default;
  void runLane(int pump, const PumpPlan& plan, int batch);

  std::vector<std::string> channels_;
  std::vector<Lane> lanes_;
  std::vector<std::thread> threads_;
  std::atomic<int> runningPumps_{0};
  std::atomic<std::uint64_t> sentSoFar_{0};
  std::atomic<bool> stop_{false};
  int batch_ = 0;
};

}  // namespace tolvane::load
