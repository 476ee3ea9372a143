// The writer of one open WebSocket: notifications, pings and the closing steps.
#include "web/ws_session.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace tolvane {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Lives from the upgrade until the socket is closed; every member runs on the socket's strand.
//
// The coroutine sleeps on one timer, set to the next ping. Whatever else needs it wakes it
// by cancelling that timer: a readiness wait on the listener's queue (kept armed across
// pings, so an idle socket allocates nothing per ping) and the end of the context. After
// every wake the loop looks at the state itself, so a wake that comes early, late or twice
// changes nothing. While notifications keep coming, the next one is already queued when a
// write ends and the loop takes it without waiting at all.
class SocketSession : public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(std::int64_t number, std::shared_ptr<WsSocket> ws, std::shared_ptr<RelayListener> listener,
                Context::Ptr ctx)
      : number_(number),
        ws_(std::move(ws)),
        listener_(std::move(listener)),
        ctx_(std::move(ctx)),
        timer_(ws_->executor()) {}

  asio::awaitable<void> run() {
    std::weak_ptr<SocketSession> weak = weak_from_this();
    // Runs on the thread that cancels: hand the wake to the strand.
    ctx_->onDone([weak, ex = ws_->executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->contextEnded();
      });
    });
    co_await serve();
    closeSocket();
  }

 private:
  // The sender's and the ping loop's work until the ping loop goes to the closing steps.
  asio::awaitable<void> serve() {
    nextPing_ = Clock::now() + kPingPeriod;
    for (;;) {
      if (ctx_->done()) {
        logDebug("webSocketHandler, closing websocket %d", number_);
        co_return;
      }
      if (senderRunning_) {
        RelayMessage message;
        MailboxResult got = listener_->tryReceive(message);
        if (got == MailboxResult::done) {
          co_await send(*message->payload);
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
        nextPing_ = Clock::now() + kPingPeriod;
        continue;
      }
      if (senderRunning_) armReadyWait();
      timer_.expires_at(nextPing_);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> send(const std::string& payload) {
    logDebug("sending notification to web socket %d: %s", number_, payload);
    error_code ec = co_await ws_->writeText(payload);
    if (!ec) co_return;
    logDebug("web socket %d closed connection", number_);
    // The listener goes at once, so the channel's deliveries do not wait on this socket;
    // the ping is due at once, and fails without touching the network.
    stopSender();
    nextPing_ = Clock::time_point::min();
  }

  void armReadyWait() {
    if (readyWaitArmed_) return;
    readyWaitArmed_ = true;
    listener_->asyncWaitReady(asio::bind_executor(ws_->executor(), [weak = weak_from_this()](error_code) {
      auto self = weak.lock();
      if (!self) return;
      self->readyWaitArmed_ = false;
      self->timer_.cancel();
    }));
  }

  void contextEnded() {
    timer_.cancel();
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
    timer_.cancel();
    if (!senderRunning_) return;
    logDebug("shutting down listener for web socket %d", number_);
    stopSender();
  }

  std::int64_t number_;
  std::shared_ptr<WsSocket> ws_;
  std::shared_ptr<RelayListener> listener_;
  Context::Ptr ctx_;
  asio::steady_timer timer_;  // the next ping; cancelled to wake the coroutine early
  Clock::time_point nextPing_;
  bool readyWaitArmed_ = false;
  bool senderRunning_ = true;
};

}  // namespace

asio::awaitable<void> runSocketSession(std::int64_t number, std::shared_ptr<WsSocket> ws,
                                       std::shared_ptr<RelayListener> listener, Context::Ptr socketCtx) {
  auto session = std::make_shared<SocketSession>(number, std::move(ws), std::move(listener), std::move(socketCtx));
  co_await session->run();
}

}  // namespace tolvane
