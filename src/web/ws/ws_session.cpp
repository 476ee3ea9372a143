// The writer of one open WebSocket: notifications, pings and the closing steps.
#include "web/ws/ws_session.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/log.h"
#include "web/ws/ping_wheel.h"
#include "web/ws/ws_counters.h"
#include "web/ws/ws_reader.h"

namespace tolvane {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Lives from the upgrade until the socket is closed; every member runs on the socket's executor,
// except pingDue and mailboxReady, which only post to it, and mailboxPushed, which posts unless it
// is called on the socket's own loop.
//
// No coroutine frame, timer or per-wait allocation is kept while the socket is idle: the
// session registers itself with its subscription's queue (woken when a notification arrives) and
// with its loop's ping wheel (woken when the next ping is due). Every wake runs step(), which
// looks at the state itself (the clock, the context, the queue), so a wake that comes early,
// late or twice changes nothing. While notifications keep coming, the next one is already
// queued when a write ends, and step takes it without waiting at all; every notification
// queued by then (a run from the relay's lane) goes out in one gathered write. A socket that
// has fallen too far behind (its queue overflowed) is dropped at the wake that tells of it,
// even while a write of it waits for room.
class SocketSession final : public PingClient,
                            public MailboxWatcher,
                            public WsReaderOwner,
                            public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(std::int64_t number, std::shared_ptr<WsSocket> ws, std::shared_ptr<Subscription> subscription,
                Context::Ptr ctx, SocketTerms terms)
      : number_(number),
        ws_(std::move(ws)),
        subscription_(std::move(subscription)),
        ctx_(std::move(ctx)),
        wheel_(PingWheel::of(ws_->executor())),
        reader_(terms.closeHandshake ? std::make_unique<WsReader>(number_, *ws_) : nullptr),
        terms_(std::move(terms)) {
    const asio::any_io_executor ex = ws_->executor();
    if (const auto* loop = ex.target<asio::io_context::executor_type>()) loop_ = *loop;
  }

  // On the socket's executor. The session keeps itself until it has closed the socket.
  void start() {
    self_ = shared_from_this();
    countSocketOpened();
    std::weak_ptr<SocketSession> weak = weak_from_this();
    // From now on an overflow of the queue wakes the session, whatever it is doing.
    subscription_->watch(weak);
    // Runs on the thread that cancels: hand the wake to the socket's executor.
    ctx_->onDone([weak, ex = ws_->executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->contextEnded();
      });
    });
    schedulePing(Clock::now() + kPingPeriod);
    if (reader_) reader_->start(weak_from_this());
    step();
  }

  // From the loop's ping wheel, outside the socket's executor.
  void pingDue() override { wake(); }

  // From an overflow or a close of the queue, on the closer's thread (which may hold the relay
  // pool's lock): always posted.
  void mailboxReady() override { wake(); }

  // From a delivery, on the pusher's thread. On the socket's own loop (the lane's worker) the
  // step runs here, so the walk over the loop's sockets writes each as it reaches it, without a
  // post and a second dispatch per socket and frame. The queue holds the session until this
  // returns, and the lane holds what it walks (its snapshot of queues, its lane), so whatever the
  // step ends (the socket, the subscription, the last hold on the relay) outlives the walk's use
  // of it. Posted instead when the step is already on this stack, or off the loop's thread.
  void mailboxPushed() override {
    if (stepping_ || !loop_ || !loop_->running_in_this_thread()) {
      wake();
      return;
    }
    step();
  }

  // From the reader, on the socket's executor.
  void clientSpoke() override { step(); }

 private:
  void wake() {
    asio::post(ws_->executor(), [self = shared_from_this()] { self->step(); });
  }

  // The sender's and the ping loop's work until one of them needs to wait; a write that has
  // to wait for room in the socket's buffer calls step again when it has finished. Every caller
  // holds the session.
  void step() {
    const bool outer = std::exchange(stepping_, true);
    runStep();
    stepping_ = outer;
  }

  void runStep() {
    if (finished_) return;
    // Too far behind its channel: dropped at once, even while a write waits for room.
    if (subscription_->overflowed()) {
      dropSlowClient();
      return;
    }
    if (ws_->writing()) return;
    for (;;) {
      if (ctx_->done()) {
        logDebug("webSocketHandler, closing websocket %d", number_);
        finish(CloseCause::shutdown);
        return;
      }
      // The client's close or fault ends the socket before anything else is written.
      if (reader_ && reader_->due()) {
        WsFrames reply;
        if (reader_->takeReply(reply) && !sendReply(reply)) return;
        if (reader_->ended()) {
          finish(CloseCause::clientClosed);
          return;
        }
        continue;
      }
      if (senderRunning_) {
        WsFrames frames;  // on this stack: the write takes what it cannot finish at once
        MailboxResult got = takeReady(frames);
        if (!frames.empty()) {
          if (!sendBatch(frames)) return;
          continue;
        }
        if (got == MailboxResult::closed) {
          if (subscription_->overflowed()) {
            dropSlowClient();
            return;
          }
          // The relay closed the queue: its channel was refused and will never deliver.
          logDebug("relay of web socket %d closed, closing the socket", number_);
          stopSender();
          finish(CloseCause::relayClosed);
          return;
        }
      }
      if (terms_.expiry && Clock::now() >= *terms_.expiry) {
        expire();
        return;
      }
      if (Clock::now() >= nextPing_) {
        if (reader_ && reader_->beforePing()) continue;  // what the client sent is answered first
        WsFrames ping;
        ping.addPing();
        error_code ec;
        if (!ws_->tryWrite(ping, ec)) {
          ws_->finishWrite(kWriteTimeout, [self = shared_from_this()](error_code ec) {
            if (self->finished_) return;  // dropped while the ping waited
            if (self->pingWritten(ec)) self->step();
          });
          return;
        }
        if (!pingWritten(ec)) return;
        continue;
      }
      // A notification that arrived since the last take makes watch refuse: take it now.
      if (senderRunning_ && !subscription_->watch(weak_from_this())) continue;
      return;  // until the queue, the ping wheel or the context wakes the session
    }
  }

  // Takes the notifications the subscription holds now into frames, up to what one write
  // carries; the result of the last take (wouldWait when the frames filled up).
  MailboxResult takeReady(WsFrames& frames) {
    MailboxResult got = MailboxResult::wouldWait;
    while (!frames.full()) {
      RelayMessage note;
      got = subscription_->tryReceive(note);
      if (got != MailboxResult::done) break;
      logDebug("sending notification to web socket %d: %s", number_, *note->payload);
      frames.addText(std::move(note));
    }
    return got;
  }

  // Every notification taken as its own frame, in one gathered write; false when the write
  // waits for room (it calls step when it has finished).
  bool sendBatch(WsFrames& frames) {
    error_code ec;
    if (ws_->tryWrite(frames, ec)) {
      batchWritten(ec);
      return true;
    }
    ws_->finishWrite(kWriteTimeout, [self = shared_from_this()](error_code ec) {
      if (self->finished_) return;  // dropped while the write waited
      self->batchWritten(ec);
      self->step();
    });
    return false;
  }

  // As sendBatch, for the reader's pong or close frame.
  bool sendReply(WsFrames& reply) {
    error_code ec;
    if (ws_->tryWrite(reply, ec)) {
      reader_->replyWritten();
      batchWritten(ec);
      return true;
    }
    ws_->finishWrite(kWriteTimeout, [self = shared_from_this()](error_code ec) {
      self->reader_->replyWritten();
      self->batchWritten(ec);
      self->step();
    });
    return false;
  }

  void batchWritten(const error_code& ec) {
    if (!ec) return;
    logDebug("web socket %d closed connection", number_);
    // The subscription goes at once, so the channel's deliveries do not wait on this socket;
    // the ping is due at once, and fails without touching the network.
    stopSender();
    nextPing_ = Clock::time_point::min();
  }

  // A socket whose queue overflowed, closed as one whose write failed: the same lines, the same
  // steps, at once rather than at the end of a write limit.
  void dropSlowClient() {
    logDebug("web socket %d closed connection", number_);
    stopSender();
    logInfo("Closing idle web socket %d", number_);
    finish(CloseCause::queueOverflow);
  }

  // false when the ping failed and the session has ended.
  bool pingWritten(const error_code& ec) {
    if (ec) {
      logInfo("Closing idle web socket %d", number_);
      finish(pingFailureCause(ec, senderRunning_));
      return false;
    }
    if (reader_) reader_->pingWritten();
    schedulePing(Clock::now() + kPingPeriod);
    return true;
  }

  // The wheel wakes the session for its next ping, or for its expiry when that comes first.
  void schedulePing(Clock::time_point when) {
    nextPing_ = when;
    wheel_.due(terms_.expiry ? std::min(when, *terms_.expiry) : when, weak_from_this());
  }

  // The token has expired: a close frame that says so, then the end of the socket.
  void expire() {
    logDebug("token of web socket %d expired, closing the socket", number_);
    terms_.expiry.reset();
    closeFrame_ = encodeCloseFrame(kClosePolicyViolation, kTokenExpiredReason);
    WsFrames frames;
    frames.addRaw(closeFrame_);
    error_code ec;
    lingerOnClose_ = true;
    if (ws_->tryWrite(frames, ec)) {
      finish(CloseCause::tokenExpired);
      return;
    }
    ws_->finishWrite(kWriteTimeout,
                     [self = shared_from_this()](error_code) { self->finish(CloseCause::tokenExpired); });
  }

  void contextEnded() {
    if (finished_) return;
    ws_->abortWrite();  // a write in flight fails, as when the connection is closed under it
    step();
  }

  void stopSender() {
    senderRunning_ = false;
    subscription_->close();
  }

  // The network connection first, then the context, which stops a sender still waiting.
  // Drops the session's hold on itself: the last step of the session.
  void finish(CloseCause cause) {
    if (finished_) return;
    countSocketClosed(cause);
    finished_ = true;
    if (reader_) reader_->stop();  // before the descriptor goes
    if (lingerOnClose_) {
      ws_->closeAfterPeer(kCloseLinger);
    } else {
      ws_->close();
    }
    ctx_->cancel();
    if (senderRunning_) {
      logDebug("shutting down listener for web socket %d", number_);
      stopSender();
    }
    terms_.slot.reset();
    std::shared_ptr<SocketSession> last = std::move(self_);
  }

  std::int64_t number_;
  std::shared_ptr<WsSocket> ws_;
  std::shared_ptr<Subscription> subscription_;
  Context::Ptr ctx_;
  PingWheel& wheel_;                  // of the socket's loop; the loop outlives the session
  std::unique_ptr<WsReader> reader_;  // only with CloseHandshake
  std::shared_ptr<SocketSession> self_;
  Clock::time_point nextPing_;
  std::optional<asio::io_context::executor_type> loop_;  // the socket's loop, unless it is a strand
  SocketTerms terms_;
  std::string closeFrame_;  // written from here; kept until the session ends
  bool senderRunning_ = true;
  bool finished_ = false;
  bool stepping_ = false;  // a step is on the stack: a wake from inside it is posted
  bool lingerOnClose_ = false;
};

}  // namespace

void startSocketSession(std::int64_t number, std::shared_ptr<WsSocket> ws, std::shared_ptr<Subscription> subscription,
                        Context::Ptr socketCtx, SocketTerms terms) {
  asio::any_io_executor ex = ws->executor();
  auto session = std::make_shared<SocketSession>(number, std::move(ws), std::move(subscription), std::move(socketCtx),
                                                 std::move(terms));
  asio::post(ex, [session = std::move(session)] { session->start(); });
}

}  // namespace tolvane
