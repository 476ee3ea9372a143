// Channel listener task: acquire, LISTEN, wait and deliver; tries again after failures; UNLISTENs on release.
#include "fanout/listener.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "db/identifier.h"
#include "db/pool.h"
#include "db/strand_call.h"
#include "fanout/listen_counters.h"

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

bool isNameError(const DbError& err) {
  if (err.severity != "ERROR") return false;
  std::string_view sqlClass = std::string_view(err.sqlstate).substr(0, 2);
  return sqlClass == "22" || sqlClass == "42";
}

namespace {

// One channel's listener task; lives in the coroutine frame of listenForNotify, on the executor
// it was spawned on.
class ChannelListener {
 public:
  ChannelListener(Context::Ptr serverCtx, std::shared_ptr<ListenerFeed> feed, std::shared_ptr<Pool> db,
                  std::string channel, BcastRelay relay)
      : serverCtx_(std::move(serverCtx)),
        feed_(std::move(feed)),
        ctx_(feed_->context()),
        db_(std::move(db)),
        channel_(std::move(channel)),
        relay_(std::move(relay)) {}

  asio::awaitable<void> run() {
    auto delay = kRelistenFirstDelay;
    for (bool first = true;; first = false) {
      Step step = co_await listenOnce(first);
      if (step == Step::end) break;
      if (step == Step::listened) {
        delay = kRelistenFirstDelay;
        // A connection lost after a good while of listening is replaced at once; one lost soon
        // after LISTEN waits a step, so a flapping server is not hammered.
        if (Clock::now() - listeningSince_ >= kRelistenFirstDelay) continue;
      }
      if (!co_await pause(delay)) break;
      delay = std::min(delay * 2, kRelistenMaxDelay);
    }
    feed_->markEnded();  // no effect once it has listened
  }

 private:
  enum class Step {
    end,       // the feed's context ended, or the channel was refused: the task ends
    listened,  // listened until the connection was lost
    failed,    // could not get as far as listening: try again after a pause
  };

  // One connection's life: acquire, LISTEN, deliver until the wait fails. The
  // connection goes back to the pool on every way out (PooledConn's destructor).
  asio::awaitable<Step> listenOnce(bool first) {
    co_await warnIfPoolFull();
    Result<PooledConn> acquired = co_await acquireConnection();
    if (ctx_->done()) {
      // Shutdown or release while waiting for a connection is an orderly end, not a failure; a
      // connection handed over meanwhile goes straight back.
      logDebug("Channel '%s' stopped waiting for a database connection: %s", channel_, Context::kCanceled);
      co_return Step::end;
    }
    if (!acquired) {
      // Not fatal even the first time: the database may be restarting, or the process out of
      // descriptors, and a client's request must not be able to end the process.
      warnFailed(first, acquired.error());
      co_return Step::failed;
    }
    PooledConn conn = std::move(acquired).value();
    ListeningConnection held;

    logInfo("Listening to the '%s' database channel\n", channel_);
    DbResult<std::string> listened = co_await conn->execute(ctx_, "LISTEN " + quoteIdentifier(channel_));
    if (!listened) co_return refused(first, conn, listened.error());
    listeningSince_ = Clock::now();
    feed_->markListening();
    relistening_.end(1);

    // On the connection's own strand, a notification reaches its delivery without
    // crossing to another thread and back.
    Error lost = co_await runOn(conn->executor(), deliverAll(conn.conn()));
    logDebug("WaitForNotification, %s", lost);
    if (serverCtx_->done()) co_return Step::end;
    if (ctx_->done()) {
      // The channel was released.
      if (!conn->isClosed()) co_await unlisten(conn);
      co_return Step::end;
    }
    logWarning("Lost database connection of channel '%s': %s", channel_, lost);
    relistening_.lost();
    // A connection that still listens must not go back to the pool, where another
    // channel's task could take it and receive this channel's notifications.
    if (!conn->isClosed()) co_await conn->close();
    lost_ = std::move(conn);
    co_return Step::listened;
  }

  // With the feed's context: a released channel stops waiting at once, and its place in the
  // queue goes to the next channel. A channel that has listened (its sockets have lost their
  // notifications) goes before those that never did, and the connection it lost is given back
  // only once its acquire waits, so that the place comes back to it rather than to whichever
  // channel waited before.
  asio::awaitable<Result<PooledConn>> acquireConnection() {
    const AcquirePriority priority = feed_->listening() ? AcquirePriority::high : AcquirePriority::normal;
    if (!lost_) co_return co_await db_->acquire(ctx_, priority);
    // Both start on this executor in this order, and each hands its work to the pool's strand
    // before it first waits: the acquire is queued before the release frees the place.
    co_return co_await (db_->acquire(ctx_, priority) && giveBack(std::move(lost_)));
  }

  static asio::awaitable<void> giveBack(PooledConn conn) {
    conn.release();
    co_return;
  }

  // Hands every notification of the connection to the relay until the wait fails; returns
  // the wait's error. The notifications that have arrived together go out as one delivery
  // (up to a run), in order, so a busy channel takes one hand-off per loop for them all.
  asio::awaitable<Error> deliverAll(Connection& conn) {
    for (;;) {
      DbResult<Notification> next = co_await conn.waitForNotification(ctx_);
      if (!next) co_return next.error();
      auto run = std::make_shared<std::vector<RelayMessage>>();
      run->push_back(received(std::move(next).value()));
      while (run->size() < Relay::kRunLength) {
        std::optional<Notification> more = conn.takeReceived();
        if (!more) break;
        run->push_back(received(std::move(*more)));
      }
      co_await relay_->deliver(ctx_, RelayRun(std::move(run)));
    }
  }

  // The released channel's connection goes back to the pool no longer listening, with nothing
  // of this channel queued on it; or is closed when that cannot be made sure of.
  asio::awaitable<void> unlisten(PooledConn& conn) {
    DbResult<std::string> done = co_await conn->execute(serverCtx_, "UNLISTEN " + quoteIdentifier(channel_));
    if (!done) {
      if (!serverCtx_->done())
        logWarning("Unlistening channel '%s' failed, closing its connection: %s", channel_, done.error());
      if (!conn->isClosed()) co_await conn->close();
      co_return;
    }
    co_await runOn(conn->executor(), dropReceived(conn.conn()));
  }

  // What arrived before the UNLISTEN took effect: a later channel's task would deliver it.
  static asio::awaitable<void> dropReceived(Connection& conn) {
    while (conn.takeReceived()) {
    }
    co_return;
  }

  RelayMessage received(Notification n) {
    logDebug("NOTIFY received, channel '%s', payload '%s'", n.channel, *n.payload);
    return std::make_shared<const Notification>(std::move(n));
  }

  Step refused(bool first, PooledConn& conn, const DbError& err) {
    if (ctx_->done()) {
      // Shutdown, or the channel released, during the statement (which closed the connection).
      logDebug("Error listening to '%s' channel: %s", channel_, err);
      return Step::end;
    }
    if (isNameError(err)) {
      // The client's choice of name, not the database, failed: refuse the channel. Its relay
      // closes, with its sockets; the pool drops it and a later request tries afresh.
      logWarning("Error listening to '%s' channel: %s", channel_, err);
      conn.release();
      relay_->close();
      return Step::end;
    }
    // The connection was lost (an idle pooled connection goes stale when the server restarts
    // or the network breaks before a channel takes it), or the database cannot listen now (a
    // hot standby, no room for notifications): no request may end the process, so the channel
    // waits and tries again. A connection that is still open goes back to the pool.
    warnFailed(first, err);
    return Step::failed;
  }

  void warnFailed(bool first, const Error& err) {
    if (first) {
      logWarning("Listening to channel '%s' failed: %s", channel_, err);
    } else {
      logWarning("Listening again to channel '%s' failed: %s", channel_, err);
    }
  }

  asio::awaitable<void> warnIfPoolFull() {
    Pool::Stats stats = co_await db_->stats();
    const std::int32_t max = db_->limits().maxConns;
    if (stats.total >= max && stats.idle == 0)
      logWarning("Channel '%s' waits for a free database connection (pool of %d in use)", channel_, max);
  }

  // Waits for the delay; false when the feed's context ended first.
  asio::awaitable<bool> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto which = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           ctx_->asyncWait(asio::as_tuple(asio::use_awaitable)));
    co_return which.index() == 0 && !ctx_->done();
  }

  using Clock = std::chrono::steady_clock;

  Context::Ptr serverCtx_;
  std::shared_ptr<ListenerFeed> feed_;
  Context::Ptr ctx_;  // the feed's: ends with the server context or when the channel is released
  std::shared_ptr<Pool> db_;
  std::string channel_;
  BcastRelay relay_;
  Clock::time_point listeningSince_;
  // The connection lost last, held (through a pause too) until the next acquire waits.
  PooledConn lost_;
  ListenWait relistening_;  // from a loss until the next LISTEN
};

}  // namespace

asio::awaitable<void> listenForNotify(Context::Ptr serverCtx, std::shared_ptr<ListenerFeed> feed,
                                      std::shared_ptr<Pool> db, std::string channel, BcastRelay relay) {
  ChannelListener listener(std::move(serverCtx), std::move(feed), std::move(db), std::move(channel), std::move(relay));
  co_await listener.run();
}

}  // namespace tolvane
