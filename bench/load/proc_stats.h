// Resident memory, CPU time and open descriptors of a server process and its descendants, from /proc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tolvane::load {

struct ProcSample {
  bool ok = false;  // false when the process is gone or was never given
  std::int64_t rssBytes = 0;
  double cpuSeconds = 0;  // user + system over all threads of the tree
  int descriptors = 0;
  int processes = 0;
  int threads = 0;
  std::chrono::steady_clock::time_point at{};
};

// O(processes on the machine): the tree is found again on each call by reading every /proc/N/stat.
ProcSample sampleProcessTree(int pid);

// CPU use between two samples in percent of one core.
double cpuPercent(const ProcSample& from, const ProcSample& to);

// Samples the tree every interval on its own thread and keeps the peak resident size.
class ProcSampler {
 public:
  ProcSampler(int pid, std::chrono::milliseconds interval);
  ~ProcSampler();
  ProcSampler(const ProcSampler&) = delete;
  ProcSampler& operator=(const ProcSampler&) = delete;

  ProcSample sampleNow();  // also counts towards the peak
  std::int64_t peakRssBytes() const { return peak_.load(); }
  int peakDescriptors() const { return peakFds_.load(); }

 private:
  void run();
  void note(const ProcSample& s);

  int pid_;
  std::chrono::milliseconds interval_;
  std::atomic<std::int64_t> peak_{0};
  std::atomic<int> peakFds_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tolvane::load
