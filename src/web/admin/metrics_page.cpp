// The /metrics page: the WebSocket, channel, database and process series, read at each scrape.
#include "web/admin/metrics_page.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/process_stats.h"
#include "db/db_counters.h"
#include "db/pool.h"
#include "fanout/listen_counters.h"
#include "web/admin/prom_text.h"
#include "web/ws/ws_counters.h"

namespace tolvane {
namespace {

// N is deduced from both arrays, so a list of names and a list of counters of different lengths do
// not compile. Entry i of one belongs to entry i of the other.
template <std::size_t N>
void labelled(PromText& page, std::string_view name, std::string_view label, const std::array<const char*, N>& names,
              const std::array<Counter, N>& counters) {
  for (std::size_t i = 0; i < N; ++i) page.sample(name, {{label, names[i]}}, counters[i].value());
}

void websocketSeries(PromText& page) {
  page.family("tolvane_websocket_upgrades_refused_total", "counter",
              "Requests for a WebSocket answered with an error status instead of 101, by status.");
  // The bound is "<=" on purpose: upgradesRefused has one slot more than kRefusalStatuses, and
  // that last slot counts the statuses without a name of their own.
  for (std::size_t i = 0; i <= kRefusalStatuses.size(); ++i) {
    // A label holds only a string_view, so the text needs a variable that lives through the sample
    // call.
    std::string status = i < kRefusalStatuses.size() ? std::to_string(kRefusalStatuses[i]) : "other";
    page.sample("tolvane_websocket_upgrades_refused_total", {{"status", status}}, upgradesRefused[i].value());
  }
  // Closed before accepted: a socket that opens and closes between the two reads is not
  // counted as open.
  std::int64_t closed = 0;
  std::array<std::int64_t, kCloseCauseNames.size()> byCause{};
  // Each counter is read once, stored and added to the sum in the same step. The open gauge and
  // the series by cause therefore rest on the same figures: with 10 accepted and causes of 3 and
  // 1, the page shows 6 open.
  for (std::size_t i = 0; i < byCause.size(); ++i) closed += byCause[i] = socketsClosed[i].value();
  std::int64_t accepted = socketsAccepted.value();
  page.family("tolvane_websockets_accepted_total", "counter", "WebSocket connections upgraded (answered 101).");
  page.sample("tolvane_websockets_accepted_total", accepted);
  page.family("tolvane_websockets_open", "gauge", "WebSocket connections open now.");
  page.sample("tolvane_websockets_open", accepted - closed);
  page.family("tolvane_websockets_closed_total", "counter", "WebSocket connections closed by the server, by cause.");
  for (std::size_t i = 0; i < byCause.size(); ++i) {
    page.sample("tolvane_websockets_closed_total", {{"cause", kCloseCauseNames[i]}}, byCause[i]);
  }
  page.family("tolvane_notification_frames_total", "counter",
              "Notification frames handed to sockets, by outcome of their write.");
  labelled(page, "tolvane_notification_frames_total", "outcome", kFrameOutcomeNames, framesHandled);
  page.family("tolvane_notification_frame_bytes_total", "counter",
              "Bytes of notification frames (headers included) handed to sockets, by outcome of their write.");
  labelled(page, "tolvane_notification_frame_bytes_total", "outcome", kFrameOutcomeNames, frameBytesHandled);

  // A histogram is declared once under its base name, while its samples carry the suffixes
  // _bucket, _sum and _count.
  constexpr std::string_view kDelay = "tolvane_notification_delay_seconds";
  page.family(kDelay, "histogram",
              "Delay from a notification's arrival from the database to the end of its frame's write to a socket.");
  // One snapshot feeds the buckets, the sum and the count, so they are not taken from separate
  // reads.
  Histogram::Snapshot delay = notificationDelay.read();
  // Bounds are kept in nanoseconds and shown in seconds: 5000000 becomes le="0.005". The counts
  // are already cumulative, as the format wants, so nothing is added up here.
  for (std::size_t i = 0; i < kDelayBoundsNs.size(); ++i) {
    page.sample("tolvane_notification_delay_seconds_bucket", {{"le", promNumber(kDelayBoundsNs[i] / 1e9)}},
                delay.cumulative[i]);
  }
  // The last cumulative entry lies past the highest bound and so covers every observation. It
  // serves as both the +Inf bucket and the count, which the format requires to be equal.
  page.sample("tolvane_notification_delay_seconds_bucket", {{"le", "+Inf"}}, delay.cumulative.back());
  page.sample("tolvane_notification_delay_seconds_sum", static_cast<double>(delay.sum) / 1e9);
  page.sample("tolvane_notification_delay_seconds_count", delay.cumulative.back());
}

void channelSeries(PromText& page, const SocketContext& sockets) {
  std::size_t channels;
  {
    // The lock covers only the size read; the page text is put together after it is released.
    std::lock_guard lock(*sockets.relayPoolMutex);
    channels = sockets.relayPool->size();
  }
  page.family("tolvane_channels", "gauge", "Channels held now, each with its relay.");
  // The cast chooses the integer overload of sample; a bare size_t converts equally well to int64
  // and double, and the call would be ambiguous.
  page.sample("tolvane_channels", static_cast<std::int64_t>(channels));
  page.family("tolvane_channels_max", "gauge", "The most channels held at once (MaxChannels).");
  page.sample("tolvane_channels_max", static_cast<std::int64_t>(sockets.relayPool->limits().maxChannels));
  page.family("tolvane_listening_connections", "gauge", "Database connections that channel listeners hold now.");
  page.sample("tolvane_listening_connections", listeningConnections.value());
  page.family("tolvane_notifications_received_total", "counter", "Notifications received from the database.");
  page.sample("tolvane_notifications_received_total", notificationsReceived.value());
  page.family("tolvane_listen_connections_lost_total", "counter",
              "Listening database connections lost (session ended, network broken).");
  page.sample("tolvane_listen_connections_lost_total", listenConnectionsLost.value());
  page.family("tolvane_relistens_total", "counter", "Channels that listened again after losing their connection.");
  page.sample("tolvane_relistens_total", relistens.value());
  // Read once, so that the number of waiting listeners and the longest wait come from the same
  // call.
  ListenWaits waits = currentListenWaits();
  page.family("tolvane_listeners_waiting_to_relisten", "gauge",
              "Channel listeners that lost their connection and do not listen again yet.");
  page.sample("tolvane_listeners_waiting_to_relisten", static_cast<std::int64_t>(waits.waiting));
  page.family("tolvane_listeners_longest_relisten_wait_seconds", "gauge",
              "How long the listener waiting longest to listen again has waited.");
  // A duration in double keeps the fraction, so a wait of 1500 ms is written as 1.5 rather than
  // cut to 1.
  page.sample("tolvane_listeners_longest_relisten_wait_seconds", std::chrono::duration<double>(waits.longest).count());
}

// Takes figures already read, because getting them means awaiting the pool; this function stays an
// ordinary one that cannot suspend.
void poolSeries(PromText& page, const Pool::Stats& stats, std::int32_t max) {
  page.family("tolvane_db_pool_connections", "gauge",
              "Database pool connections, by state (being opened counts as in use).");
  // The pool reports a total and an idle count, and the rest is in use: a total of 10 with 4 idle
  // gives 6. The two states thus add up to the total.
  page.sample("tolvane_db_pool_connections", {{"state", "in_use"}},
              static_cast<std::int64_t>(stats.total - stats.idle));
  page.sample("tolvane_db_pool_connections", {{"state", "idle"}}, static_cast<std::int64_t>(stats.idle));
  page.family("tolvane_db_pool_max_connections", "gauge",
              "The most connections the database pool opens (DbPoolMaxConns).");
  page.sample("tolvane_db_pool_max_connections", static_cast<std::int64_t>(max));
  page.family("tolvane_db_pool_waiting_acquires", "gauge", "Acquires waiting for a database pool connection now.");
  page.sample("tolvane_db_pool_waiting_acquires", static_cast<std::int64_t>(stats.waiting));
}

// The names of the process series are those every Prometheus client library uses, so that
// existing dashboards and alerts apply unchanged.
void processSeries(PromText& page, const std::string& version) {
  ProcessStats stats = readProcessStats();
  // The value is an optional, and an empty one leaves out the whole family, header lines too: a
  // figure that could not be read is absent instead of a misleading 0. As the parameter is auto,
  // the type inside the optional picks the integer or the double overload of sample.
  auto gauge = [&](std::string_view name, std::string_view help, auto value) {
    if (!value) return;
    page.family(name, "gauge", help);
    page.sample(name, *value);
  };
  gauge("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.",
        stats.startTimeSeconds);
  // Written out by hand because the lambda above declares each family as a gauge, and this one is
  // a counter.
  if (stats.cpuSeconds) {
    page.family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    page.sample("process_cpu_seconds_total", *stats.cpuSeconds);
  }
  gauge("process_resident_memory_bytes", "Resident memory size, in bytes.", stats.residentBytes);
  gauge("process_virtual_memory_bytes", "Virtual memory size, in bytes.", stats.virtualBytes);
  gauge("process_open_fds", "Open file descriptors.", stats.openDescriptors);
  gauge("process_max_fds", "The most file descriptors the process may open (its soft limit).", stats.maxDescriptors);
  gauge("process_threads", "Threads of the process.", stats.threads);
  page.family("tolvane_build_info", "gauge", "Always 1; the version of the running binary is its label.");
  // The explicit type is needed: a plain 1 is an int, which fits both overloads of sample equally
  // well.
  page.sample("tolvane_build_info", {{"version", version}}, std::int64_t{1});
}

}  // namespace

boost::asio::awaitable<std::string> renderMetrics(const AdminState& state) {
  // The only suspension point, placed before the page is begun; from here on the series are
  // written in one go. The state is held by reference across it, so the caller must keep it alive.
  Pool::Stats pool = co_await state.sockets.db->stats();
  PromText page;
  websocketSeries(page);
  channelSeries(page, state.sockets);
  poolSeries(page, pool, state.sockets.db->limits().maxConns);
  processSeries(page, state.version);
  co_return page.take();
}

}  // namespace tolvane
