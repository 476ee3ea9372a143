// Turns the fleet's per-socket counts and the pump's sent counts into the figures of a run.
#pragma once

#include <cstdint>
#include <vector>

#include "json_line.h"
#include "proc_stats.h"
#include "worker.h"

namespace tolvane::load {

struct DeliverySummary {
  // Stable sockets open for the whole window are judged: each must get every notification of its channel.
  int judgedSockets = 0;
  int notOpen = 0;        // stable sockets that were not open when the window began (failed to connect)
  int stableDropped = 0;  // stable sockets that lost their connection: not judged, reported
  int socketsShort = 0;   // judged sockets that got fewer (or more) than their channel's sent count
  std::uint64_t expected = 0;
  std::uint64_t delivered = 0;
  std::uint64_t lost = 0;
  std::uint64_t extra = 0;
  std::uint64_t perSocketMin = 0;
  std::uint64_t perSocketMax = 0;
  // Sequence anomalies and frame kinds, over every socket that reads.
  std::uint64_t gaps = 0;
  std::uint64_t skipped = 0;
  std::uint64_t reorders = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t late = 0;
  std::uint64_t foreign = 0;
  std::uint64_t deliveredAll = 0;  // ours, current trial, every reading socket
  std::uint64_t pings = 0;
  std::uint64_t closes = 0;
  std::uint64_t binary = 0;
  std::uint64_t fragmented = 0;
  // Pings per judged socket.
  double pingsMean = 0;
  std::uint64_t pingsMin = 0;
  std::uint64_t pingsMax = 0;
  // The reconnecting half.
  std::uint64_t reconnectingDelivered = 0;
  std::uint64_t reconnectingConnects = 0;
  int reconnectingOpen = 0;
  // Stuck sockets, read at the end: the server's close arrives only then (its FIN waits behind the
  // unread data), so `stuckClosed` is what the server had dropped.
  int stuckOpen = 0;
  int stuckClosed = 0;
  int stuckTotal = 0;
  std::uint64_t stuckFrames = 0;  // text frames found in their buffers when released

  bool clean() const { return lost == 0 && extra == 0 && socketsShort == 0 && stableDropped == 0 && notOpen == 0; }
};

// `sentPerChannel` may be empty (idle): nothing is expected then.
DeliverySummary summarize(const WorkerReport& report, const std::vector<std::uint64_t>& sentPerChannel);

void writeLatency(JsonLine& json, const char* key, const Histogram& latencyNs);
void writeDelivery(JsonLine& json, const DeliverySummary& d);
void writeFailures(JsonLine& json, const WorkerReport& report);

// The server's figures at the milestones of a run.
struct ServerFigures {
  int pid = 0;
  ProcSample start;
  ProcSample ready;
  ProcSample windowStart;
  ProcSample end;
  std::int64_t peakRssBytes = 0;
  int peakDescriptors = 0;
  std::uint64_t socketsOpened = 0;
};
void writeServer(JsonLine& json, const ServerFigures& s);

}  // namespace tolvane::load
