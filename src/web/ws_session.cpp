// The writer of one open WebSocket: notifications, pings and the closing steps.
#include "web/ws_session.h"

#include <array>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "web/ping_wheel.h"

namespace tolvane {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The notifications of the write being put together, one set per loop's thread: filled and
// handed to the write without a suspension in between, so sockets never share it.
thread_local std::array<RelayMessage, WsSocket::kMaxFramesPerWrite> batch;

// Lives from the upgrade until the socket is closed; every member runs on the socket's strand.
//
// The coroutine sleeps in a readiness wait on the listener's queue, which completes when a
// notification is there to take: one dispatch from the delivery to the write. The ping
// timer and the end of the context wake it by cancelling that wait. After every wake the
// loop looks at the state itself (the clock, the context, the queue), so a wake that comes
// early, late or twice changes nothing. While notifications keep coming, the next one is
// already queued when a write ends, and the loop takes it without waiting at all; every
// notification queued by then (a run from the relay's lane) goes out in one gathered write.
class SocketSession final : public PingClient, public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(std::int64_t number, std::shared_ptr<WsSocket> ws, std::shared_ptr<RelayListener> listener,
                Context::Ptr ctx)
      : number_(number),
        ws_(std::move(ws)),
        listener_(std::move(listener)),
        ctx_(std::move(ctx)),
        wheel_(PingWheel::of(ws_->executor())) {}

  // From the loop's ping wheel, on the strand.
  void pingDue() override { wake_.emit(asio::cancellation_type::terminal); }

  asio::awaitable<void> run() {
    std::weak_ptr<SocketSession> weak = weak_from_this();
    // Runs on the thread that cancels: hand the wake to the strand.
    ctx_->onDone([weak, ex = ws_->executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->contextEnded();
      });
    });
    schedulePing(Clock::now() + kPingPeriod);
    co_await serve();
    closeSocket();
  }

 private:
  // The sender's and the ping loop's work until the ping loop goes to the closing steps.
  asio::awaitable<void> serve() {
    for (;;) {
      if (ctx_->done()) {
        logDebug("webSocketHandler, closing websocket %d", number_);
        co_return;
      }
      if (senderRunning_) {
        std::size_t count = 0;
        MailboxResult got = takeReady(count);
        if (count > 0) {
          co_await sendBatch(count);
          continue;
        }
        if (got == MailboxResult::closed) {
          // The relay closed the queue: its channel was refused and will never deliver.
          logDebug("relay of web socket %d closed, closing the socket", number_);
          stopSender();
          co_return;
        }
      }
      if (Clock::now() >= nextPing_) {
        if (error_code ec = co_await ws_->writePing()) {
          logInfo("Closing idle web socket %d", number_);
          co_return;
        }
        schedulePing(Clock::now() + kPingPeriod);
        continue;
      }
      co_await sleep();
    }
  }

  // Takes the notifications the listener holds now into the batch, up to what one write
  // carries; the result of the last take (wouldWait when the batch filled up).
  MailboxResult takeReady(std::size_t& count) {
    std::size_t bytes = 0;
    MailboxResult got = MailboxResult::wouldWait;
    count = 0;
    while (count < WsSocket::kMaxFramesPerWrite && bytes < WsSocket::kMaxBytesPerWrite) {
      got = listener_->tryReceive(batch[count]);
      if (got != MailboxResult::done) break;
      bytes += batch[count++]->payload->size();
    }
    return got;
  }

  // Every notification of the batch as its own frame, in one gathered write. The batch is
  // handed to the write before anything suspends.
  asio::awaitable<void> sendBatch(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      logDebug("sending notification to web socket %d: %s", number_, *batch[i]->payload);
    error_code ec = co_await ws_->writeTexts(std::span(batch).first(count));
    if (!ec) co_return;
    logDebug("web socket %d closed connection", number_);
    // The listener goes at once, so the channel's deliveries do not wait on this socket;
    // the ping is due at once, and fails without touching the network.
    stopSender();
    nextPing_ = Clock::time_point::min();
  }

  // Until a notification is ready, the next ping is due or the context ends.
  asio::awaitable<void> sleep() {
    auto token = asio::bind_cancellation_slot(wake_.slot(), asio::as_tuple(asio::use_awaitable));
    if (senderRunning_) {
      co_await listener_->asyncWaitReady(token);
      co_return;
    }
    asio::steady_timer pingTimer(ws_->executor(), nextPing_);  // only the ping loop is left
    co_await pingTimer.async_wait(token);
  }

  void schedulePing(Clock::time_point when) {
    nextPing_ = when;
    wheel_.due(when, weak_from_this(), ws_->executor());
  }

  void contextEnded() {
    wake_.emit(asio::cancellation_type::terminal);
    ws_->abortWrite();  // a write in flight fails, as when the connection is closed under it
  }

  void stopSender() {
    senderRunning_ = false;
    listener_->close();
  }

  // The network connection first, then the context, which stops a sender still waiting.
  void closeSocket() {
    ws_->close();
    ctx_->cancel();
    if (!senderRunning_) return;
    logDebug("shutting down listener for web socket %d", number_);
    stopSender();
  }

  std::int64_t number_;
  std::shared_ptr<WsSocket> ws_;
  std::shared_ptr<RelayListener> listener_;
  Context::Ptr ctx_;
  PingWheel& wheel_;  // of the socket's loop; the loop outlives the session
  Clock::time_point nextPing_;
  asio::cancellation_signal wake_;  // cancels the coroutine's wait; emitted on the strand only
  bool senderRunning_ = true;
};

}  // namespace

asio::awaitable<void> runSocketSession(std::int64_t number, std::shared_ptr<WsSocket> ws,
                                       std::shared_ptr<RelayListener> listener, Context::Ptr socketCtx) {
  auto session = std::make_shared<SocketSession>(number, std::move(ws), std::move(listener), std::move(socketCtx));
  co_await session->run();
}

}  // namespace tolvane
