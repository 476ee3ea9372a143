// Channel listener task: acquire, LISTEN, wait and deliver; reconnects when the connection is lost.
#include "fanout/listener.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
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
#include "fanout/relay_pool.h"

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::optional<std::string> statementErrorCode(std::string_view text) {
  constexpr std::string_view kPrefix = "ERROR: ";
  constexpr std::string_view kCodeMark = " (SQLSTATE ";
  constexpr std::size_t kTail = kCodeMark.size() + 5 + 1;  // " (SQLSTATE " + code + ")"
  if (text.substr(0, kPrefix.size()) != kPrefix || text.size() < kPrefix.size() + kTail) return std::nullopt;
  std::string_view tail = text.substr(text.size() - kTail);
  if (tail.substr(0, kCodeMark.size()) != kCodeMark || tail.back() != ')') return std::nullopt;
  return std::string(tail.substr(kCodeMark.size(), 5));
}

bool isNameError(std::string_view errorText) {
  auto code = statementErrorCode(errorText);
  return code && (code->compare(0, 2, "22") == 0 || code->compare(0, 2, "42") == 0);
}

namespace {

// One channel's listener task; lives in the coroutine frame of listenForNotify, on the executor
// it was spawned on.
class ChannelListener {
 public:
  ChannelListener(Context::Ptr ctx, SocketContext sc, std::string channel)
      : ctx_(std::move(ctx)), channel_(std::move(channel)), sc_(std::move(sc)) {}

  asio::awaitable<void> run() {
    {
      std::lock_guard lock(*sc_.relayPoolMutex);
      relay_ = sc_.relayPool->GetRelay(channel_);
    }
    auto delay = kRelistenFirstDelay;
    for (bool first = true;; first = false) {
      Step step = co_await listenOnce(first);
      if (step == Step::end) co_return;
      // A connection lost after a good while of listening is replaced at once; one
      // lost soon after LISTEN counts as a failed try, so a flapping server is not hammered.
      if (step == Step::listened && Clock::now() - listeningSince_ >= kRelistenFirstDelay) {
        delay = kRelistenFirstDelay;
        continue;
      }
      if (!co_await pause(delay)) co_return;
      delay = std::min(delay * 2, kRelistenMaxDelay);
    }
  }

 private:
  enum class Step {
    end,       // the server context ended, or the channel was refused: the task ends
    listened,  // listened until the connection was lost
    failed,    // could not get as far as listening: try again after a pause
  };

  // One connection's life: acquire, LISTEN, deliver until the wait fails. The
  // connection goes back to the pool on every way out (PooledConn's destructor).
  asio::awaitable<Step> listenOnce(bool first) {
    co_await warnIfPoolFull();
    Result<PooledConn> acquired = co_await sc_.db->acquire(ctx_);
    if (!acquired) {
      if (ctx_->done()) {
        // Shutdown while waiting for a connection is an orderly end, not a failure.
        logDebug("Channel '%s' stopped waiting for a database connection: %s", channel_, acquired.error());
        co_return Step::end;
      }
      // Not fatal even the first time: the database may be restarting, or the process out of
      // descriptors, and a client's request must not be able to end the process.
      warnFailed(first, acquired.error());
      co_return Step::failed;
    }
    PooledConn conn = std::move(acquired).value();

    logInfo("Listening to the '%s' database channel\n", channel_);
    Result<std::string> listened = co_await conn->execute(ctx_, "LISTEN " + quoteIdentifier(channel_));
    if (!listened) co_return refused(first, conn, listened.error());
    listeningSince_ = Clock::now();

    // On the connection's own strand, a notification reaches its delivery without
    // crossing to another thread and back.
    Error lost = co_await runOn(conn->executor(), deliverAll(conn.conn()));
    logDebug("WaitForNotification, %s", lost);
    if (ctx_->done()) co_return Step::end;
    logWarning("Lost database connection of channel '%s': %s", channel_, lost);
    // A connection that still listens must not go back to the pool, where another
    // channel's task could take it and receive this channel's notifications.
    if (!conn->isClosed()) co_await conn->close();
    co_return Step::listened;
  }

  // Hands every notification of the connection to the relay until the wait fails; returns
  // the wait's error. The notifications that have arrived together go out as one delivery
  // (up to a run), in order, so a busy channel takes one hand-off per loop for them all.
  asio::awaitable<Error> deliverAll(Connection& conn) {
    for (;;) {
      Result<Notification> next = co_await conn.waitForNotification(ctx_);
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

  RelayMessage received(Notification n) {
    logDebug("NOTIFY received, channel '%s', payload '%s'", n.channel, *n.payload);
    return std::make_shared<const Notification>(std::move(n));
  }

  Step refused(bool first, PooledConn& conn, const Error& err) {
    if (ctx_->done()) {
      logDebug("Error listening to '%s' channel: %s", channel_, err);
      return Step::end;
    }
    if (isNameError(err.message)) {
      // The client's choice of name, not the database, failed: refuse the channel
      // and let a later request try afresh with a new relay.
      logWarning("Error listening to '%s' channel: %s", channel_, err);
      conn.release();
      dropRelay();
      return Step::end;
    }
    if (conn->isClosed()) {
      // The connection was lost, not the statement refused: an idle pooled connection goes
      // stale when the server restarts or the network breaks before a channel takes it.
      warnFailed(first, err);
      return Step::failed;
    }
    logFatal("Error listening to '%s' channel: %s", channel_, err);
  }

  void warnFailed(bool first, const Error& err) {
    if (first) {
      logWarning("Listening to channel '%s' failed: %s", channel_, err);
    } else {
      logWarning("Listening again to channel '%s' failed: %s", channel_, err);
    }
  }

  // Removes the relay from the pool first, so that a new request creates a new one,
  // then closes it, which closes the queues of the sockets registered with it.
  void dropRelay() {
    {
      std::lock_guard lock(*sc_.relayPoolMutex);
      sc_.relayPool->removeRelay(channel_, relay_);
    }
    relay_->close();
  }

  asio::awaitable<void> warnIfPoolFull() {
    Pool::Stats stats = co_await sc_.db->stats();
    const std::int32_t max = sc_.db->limits().maxConns;
    if (stats.total >= max && stats.idle == 0)
      logWarning("Channel '%s' waits for a free database connection (pool of %d in use)", channel_, max);
  }

  // Waits for the delay; false when the server context ended first.
  asio::awaitable<bool> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto which = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           ctx_->asyncWait(asio::as_tuple(asio::use_awaitable)));
    co_return which.index() == 0 && !ctx_->done();
  }

  using Clock = std::chrono::steady_clock;

  Context::Ptr ctx_;
  std::string channel_;
  SocketContext sc_;
  BcastRelay relay_;
  Clock::time_point listeningSince_;
};

}  // namespace

asio::awaitable<void> listenForNotify(Context::Ptr serverCtx, SocketContext sc, std::string channel) {
  ChannelListener listener(std::move(serverCtx), std::move(sc), std::move(channel));
  co_await listener.run();
}

}  // namespace tolvane
