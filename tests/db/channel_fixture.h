// Channels as the process runs them, against the real server: a database pool, the channel mode's feeds and the
// relay pool, with the listener tasks counted so that a test can wait for their end.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/strand.hpp>

#include "db/pool.h"
#include "fanout/channel_relay.h"
#include "fanout/listener_feed.h"
#include "fanout/relay_pool.h"
#include "pg_test_support.h"

namespace tolvane::testing {

// The next payload a socket's subscription holds; "<closed>" when its queue closed, "<none>" after
// the limit. Notifications that arrived together come as one run, taken one by one.
inline std::string nextPayload(Subscription& s, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::string payload = "<none>";
  waitFor(
      [&] {
        RelayMessage m;
        MailboxResult got = s.tryReceive(m);
        if (got == MailboxResult::wouldWait) return false;
        payload = got == MailboxResult::done ? *m->payload : "<closed>";
        return true;
      },
      limit);
  return payload;
}

class ChannelFixture {
 public:
  // A pool of maxConns connections to the server (or where settings say) and a relay pool whose
  // channels stay `linger` without a socket.
  Result<void> startChannels(std::int32_t maxConns, ConnSettings settings = serverSettings(),
                             std::chrono::nanoseconds linger = std::chrono::hours(1)) {
    PoolLimits limits;
    limits.maxConns = maxConns;
    pool_ = Pool::create(io_.executor(), settings, limits, silentClientLog());
    Result<void> started = io_.run([&] { return pool_->start(); });
    if (!started) return started;
    server_ = Context::withCancel(Context::background());
    // The process's feeds, each task on a strand of its own: several threads run the io_context.
    sc_ = makeSocketContext(
        pool_, io_.executor(), ChannelLimits{linger, 100, {}}, [this](const std::string& channel, BcastRelay relay) {
          ++tasksStarted_;
          FeedFactory feeds =
              listenerFeeds(server_, pool_, asio::make_strand(io_.executor()), [this] { ++tasksEnded_; });
          return feeds(channel, std::move(relay));
        });
    return {};
  }

  // What the WebSocket endpoint does for a socket: a subscription on the socket's loop, with the
  // channel's relay and feed made when the channel is new.
  Result<ChannelSubscription> subscribe(const std::string& channel) {
    return subscribeChannel(sc_, channel, socketsLoop_);
  }

  // Whether every task started so far has ended, within the limit.
  bool tasksEnded(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return waitFor([&] { return tasksEnded_ >= tasksStarted_; }, limit);
  }
  // The end of the process: the server context ends, every task with it; then the pool closes.
  // Returns whether every task ended.
  bool stopChannels() {
    if (server_) server_->cancel();
    bool ended = tasksEnded();
    if (pool_) io_.run([&] { return pool_->shutdown(); });
    return ended;
  }

  Pool::Stats stats() {
    return io_.run([&] { return pool_->stats(); });
  }
  std::size_t channelCount() {
    std::lock_guard lock(*sc_.relayPoolMutex);
    return sc_.relayPool->size();
  }

  IoRunner io_;
  std::shared_ptr<Pool> pool_;
  SocketContext sc_;
  Context::Ptr server_;
  asio::any_io_executor socketsLoop_ = asio::make_strand(io_.executor());
  std::atomic<int> tasksStarted_{0};  // one per feed, so per relay
  std::atomic<int> tasksEnded_{0};
};

}  // namespace tolvane::testing
