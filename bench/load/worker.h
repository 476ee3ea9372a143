// One epoll loop that owns a share of the client sockets: connect, handshake, read frames, count.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "histogram.h"
#include "socket_stats.h"

namespace tolvane::load {

// Fixed before the workers start; read by all of them without a lock.
struct FleetTarget {
  sockaddr_storage address{};
  socklen_t addressSize = 0;
  std::string hostPort;            // the Host header
  std::string extraHeaders;        // --header lines, each ending in CRLF
  std::vector<std::string> paths;  // request path per channel
  int pumps = 1;
  bool pong = false;
  std::chrono::milliseconds connectTimeout{10000};
  int stuckReceiveBuffer = 4096;
  int sourceAddresses = 0;              // see LoadOptions::sourceAddresses
  std::atomic<std::uint32_t> trial{0};  // the trial whose payloads count
};

struct SocketReport {
  int index = 0;
  int channel = 0;
  SocketRole role = SocketRole::kStable;
  SocketStats stats;
};

struct WorkerReport {
  Histogram latencyNs;
  Histogram handshakeUs;
  std::vector<SocketReport> sockets;
  std::map<std::string, std::uint64_t> failures;  // before the handshake completed
  std::map<std::string, std::uint64_t> drops;     // after it
  std::uint64_t pongsSent = 0;
  std::uint64_t reconnects = 0;

  void merge(WorkerReport&& other);
};

class Worker {
 public:
  Worker(FleetTarget& target, int id);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `fn` on the worker's thread, soon; safe from any thread.
  void post(std::function<void(Worker&)> fn);
  // Runs `fn` on the worker's thread and waits for its result.
  template <class F>
  auto call(F fn) -> decltype(fn(std::declval<Worker&>())) {
    using R = decltype(fn(std::declval<Worker&>()));
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    post([fn = std::move(fn), done](Worker& w) mutable {
      if constexpr (std::is_void_v<R>) {
        fn(w);
        done->set_value();
      } else {
        done->set_value(fn(w));
      }
    });
    return result.get();
  }

  // Commands: call these on the worker's thread only (through post or call).
  void openSocket(int index, int channel, SocketRole role);
  void reconnectSocket(int index);
  // Stuck sockets start reading: what the server kept sending them arrives, or its close does.
  void releaseStuck();
  void resetWindow();
  WorkerReport report() const;

  // Live figures, read from any thread.
  std::atomic<int> pending{0};                    // connects and handshakes in flight
  std::atomic<std::uint64_t> opened{0};           // handshakes completed, ever
  std::atomic<std::uint64_t> failed{0};           // attempts that never opened, ever
  std::atomic<std::uint64_t> stableDelivered{0};  // since the window began, stable sockets
  std::atomic<std::uint64_t> textSeen{0};         // text messages of any trial on any socket, ever
  std::atomic<int> openNow{0};

  struct Conn;

 private:
  void run();
  void runCommands();
  void handleEvent(Conn& c, std::uint32_t events);
  void flushOutput(Conn& c);
  void readHandshake(Conn& c);
  void readFrames(Conn& c);
  void sweepTimeouts();
  void setInterest(Conn& c, std::uint32_t events);
  void closeSocket(Conn& c);
  void fail(Conn& c, const std::string& reason);
  void drop(Conn& c, const std::string& reason);

  FleetTarget& target_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd
  std::mutex commandsMutex_;
  std::vector<std::function<void(Worker&)>> commands_;
  bool running_ = true;

  // Owned by the worker thread.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::unordered_map<int, std::size_t> slotOf_;
  std::vector<char> scratch_;
  std::mt19937_64 rng_;
  Histogram latencyNs_;
  Histogram handshakeUs_;
  std::map<std::string, std::uint64_t> failures_;
  std::map<std::string, std::uint64_t> drops_;
  std::uint64_t pongsSent_ = 0;
  std::uint64_t reconnects_ = 0;
  std::uint64_t stableDeliveredLocal_ = 0;
  std::uint64_t textSeenLocal_ = 0;
  std::int64_t batchNowNs_ = 0;  // CLOCK_REALTIME of the read being handled
  std::chrono::steady_clock::time_point lastSweep_{};

  std::thread thread_;
};

}  // namespace tolvane::load
