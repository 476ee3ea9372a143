// Figures of a run: the loss count is exact for judged sockets; the rest is reported as seen.
#include "summary.h"

#include <algorithm>
#include <limits>

namespace tolvane::load {
namespace {

// Folds the per-socket counters of a WorkerReport into one DeliverySummary and writes it, along
// with latency, failures and process samples, as JSON objects. In summarize() stuck sockets leave
// the loop first, reconnecting ones after the shared sums, and stable ones reach the judged
// figures only if they were open all through. The write functions only read their figures, and
// each closes the objects it opens.
double toMs(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }
std::int64_t toKiB(std::int64_t bytes) { return bytes / 1024; }

}  // namespace

DeliverySummary summarize(const WorkerReport& report, const std::vector<std::uint64_t>& sentPerChannel) {
  DeliverySummary d;
  // Starts at the top so that the first judged socket sets it through min; put back to 0 below
  // when none was judged.
  d.perSocketMin = std::numeric_limits<std::uint64_t>::max();
  d.pingsMin = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t pingSum = 0;
  for (const SocketReport& s : report.sockets) {
    const SocketStats& st = s.stats;
    if (s.role == SocketRole::kStuck) {
      ++d.stuckTotal;
      if (st.openNow) ++d.stuckOpen;
      if (st.drops > 0) ++d.stuckClosed;
      // Each text message lands in exactly one of these four. Gaps and reorders are left out
      // because their stamps are in `delivered` already.
      d.stuckFrames += st.delivered + st.late + st.foreign + st.duplicates;
      continue;
    }
    d.gaps += st.gaps;
    d.skipped += st.skipped;
    d.reorders += st.reorders;
    d.duplicates += st.duplicates;
    d.late += st.late;
    d.foreign += st.foreign;
    d.deliveredAll += st.delivered;
    d.pings += st.pings;
    d.closes += st.closes;
    d.binary += st.binary;
    d.fragmented += st.fragmented;
    // A reconnecting socket misses what is sent while it is away, so its count stays out of
    // expected and lost.
    if (s.role == SocketRole::kReconnecting) {
      d.reconnectingDelivered += st.delivered;
      d.reconnectingConnects += st.connects;
      if (st.openNow) ++d.reconnectingOpen;
      continue;
    }
    // Must come before the next test: resetWindow(false) clears openThroughout too, so a socket
    // that never connected would otherwise be reported as dropped.
    if (!st.openAtStart) {
      ++d.notOpen;
      continue;
    }
    if (!st.openThroughout || !st.openNow) {
      ++d.stableDropped;
      continue;
    }
    ++d.judgedSockets;
    // The channel wraps around the list: with 3 entries, channel 4 reads entry 1. With an empty
    // list, whatever arrives is extra.
    const std::uint64_t want =
        sentPerChannel.empty() ? 0 : sentPerChannel[static_cast<std::size_t>(s.channel) % sentPerChannel.size()];
    d.expected += want;
    d.delivered += st.delivered;
    // Compared per socket so that a surplus cannot hide a loss: with 100 wanted, sockets at 97 and
    // 103 give lost 3, extra 3 and socketsShort 2, though the totals match.
    if (st.delivered < want) d.lost += want - st.delivered;
    if (st.delivered > want) d.extra += st.delivered - want;
    if (st.delivered != want) ++d.socketsShort;
    d.perSocketMin = std::min(d.perSocketMin, st.delivered);
    d.perSocketMax = std::max(d.perSocketMax, st.delivered);
    pingSum += st.pings;
    d.pingsMin = std::min(d.pingsMin, st.pings);
    d.pingsMax = std::max(d.pingsMax, st.pings);
  }
  if (d.judgedSockets == 0) {
    d.perSocketMin = 0;
    d.pingsMin = 0;
  } else {
    // Divided only when a socket was judged; otherwise the mean keeps its 0.
    d.pingsMean = static_cast<double>(pingSum) / d.judgedSockets;
  }
  return d;
}

void writeLatency(JsonLine& json, const char* key, const Histogram& h) {
  json.object(key)
      .field("count", h.count())
      .field("p50", toMs(h.quantile(0.50)))
      .field("p90", toMs(h.quantile(0.90)))
      .field("p99", toMs(h.quantile(0.99)))
      .field("p999", toMs(h.quantile(0.999)))
      .field("max", toMs(h.max()))
      .field("mean", h.mean() / 1e6)
      .close();
}

void writeDelivery(JsonLine& json, const DeliverySummary& d) {
  json.object("delivery")
      .field("judged_sockets", d.judgedSockets)
      .field("expected", d.expected)
      .field("delivered", d.delivered)
      .field("lost", d.lost)
      .field("extra", d.extra)
      .field("sockets_short", d.socketsShort)
      .field("per_socket_min", d.perSocketMin)
      .field("per_socket_max", d.perSocketMax)
      .field("stable_dropped", d.stableDropped)
      .field("stable_not_open", d.notOpen)
      .field("delivered_all_sockets", d.deliveredAll)
      .field("gaps", d.gaps)
      .field("skipped", d.skipped)
      .field("reorders", d.reorders)
      .field("duplicates", d.duplicates)
      .field("late", d.late)
      .field("foreign", d.foreign)
      .close();
  json.object("frames")
      .field("pings", d.pings)
      .field("pings_per_socket_mean", d.pingsMean)
      .field("pings_per_socket_min", d.pingsMin)
      .field("pings_per_socket_max", d.pingsMax)
      .field("closes", d.closes)
      .field("binary", d.binary)
      .field("fragmented", d.fragmented)
      .close();
  // Connects restart at 0 with the window, so sockets that simply stayed connected show up only in
  // the open count. Either one is enough to write the section.
  if (d.reconnectingConnects > 0 || d.reconnectingOpen > 0) {
    json.object("reconnecting")
        .field("delivered", d.reconnectingDelivered)
        .field("connects", d.reconnectingConnects)
        .field("open_at_end", d.reconnectingOpen)
        .close();
  }
  if (d.stuckTotal > 0) {
    json.object("stuck")
        .field("sockets", d.stuckTotal)
        .field("open_at_end", d.stuckOpen)
        .field("closed_by_server", d.stuckClosed)
        .field("frames_read_when_released", d.stuckFrames)
        .close();
  }
}

void writeFailures(JsonLine& json, const WorkerReport& report) {
  // Both objects are written even when their maps are empty, so a reader finds the keys in each
  // run.
  json.object("connect_failures");
  for (const auto& [why, n] : report.failures) json.field(why, n);
  json.close();
  json.object("drops");
  for (const auto& [why, n] : report.drops) json.field(why, n);
  json.close();
}

void writeServer(JsonLine& json, const ServerFigures& s) {
  if (s.pid <= 0) return;
  // The object stays open across the statements below; the last chain closes it.
  json.object("server").field("pid", s.pid).field("alive_at_end", s.end.ok);
  json.field("rss_start_kib", toKiB(s.start.rssBytes))
      .field("rss_ready_kib", toKiB(s.ready.rssBytes))
      .field("rss_end_kib", toKiB(s.end.rssBytes))
      .field("rss_peak_kib", toKiB(s.peakRssBytes));
  // Growth from start to ready, shared among the sockets: 10485760 bytes over 1000 sockets gives
  // 10485.76. Without sockets the field is left out instead of dividing by zero.
  if (s.socketsOpened > 0) {
    json.field("rss_per_socket_bytes",
               static_cast<double>(s.ready.rssBytes - s.start.rssBytes) / static_cast<double>(s.socketsOpened));
  }
  // The two percentages cover separate spans, start to ready and windowStart to end; the total in
  // seconds runs from start to end and so includes what lies between them.
  json.field("fds_start", s.start.descriptors)
      .field("fds_ready", s.ready.descriptors)
      .field("fds_end", s.end.descriptors)
      .field("fds_peak", s.peakDescriptors)
      .field("threads_end", s.end.threads)
      .field("processes", s.end.processes)
      .field("cpu_pct_connect", cpuPercent(s.start, s.ready))
      .field("cpu_pct_window", cpuPercent(s.windowStart, s.end))
      .field("cpu_s_total", s.end.cpuSeconds - s.start.cpuSeconds)
      .close();
}

}  // namespace tolvane::load
