// ChannelFeed: the database side of one channel, what brings its notifications into its relay.
//
// The relay pool makes a channel's relay and its feed together, through a FeedFactory, when a
// socket asks for a channel the pool does not hold, and keeps both until the channel is
// released (no socket for ChannelLinger) or refused. Each channel has at most one relay and
// one feed at any time. What every feed does:
//
//  1. The factory is called under relayPoolMutex. It only sets the feed up and posts its work
//     (co_spawn through a post, a message to a task): it never runs that work inline, never
//     blocks, never takes relayPoolMutex, and never calls into the relay pool.
//  2. The feed LISTENs to the channel (the name as one quoted identifier, quoteIdentifier) and
//     hands every notification of the channel to the relay with deliver, in the order the
//     database sent them, one delivery at a time, with a context that ends with the server
//     context or with stop(), from a serial executor (a loop run by one thread, or a strand).
//  3. It calls markListening() once its LISTEN has taken effect, so that every notification sent
//     from then on reaches the relay: a socket of a channel whose feed has not listened yet waits
//     for that (bounded) before its 101 answer. A feed that will never listen (its name refused,
//     the server context ended, stopped) calls markEnded(), so that no socket waits on it in vain.
//     Both are thread-safe; the first of them decides.
//  4. A LISTEN refused for the name (isNameError: SQLSTATE classes 22 and 42) is logged at warning
//     as "Error listening to '%s' channel: %s" and closes the relay (relay->close()), which closes
//     the queues of the channel's sockets and so the sockets. The pool then drops the channel by
//     itself; a later request makes a new relay and a new feed. The feed ends.
//  5. Any other failure (a lost connection, a connection that cannot be had, a LISTEN refused for
//     another reason) is a warning with the reason, then a back-off from kRelistenFirstDelay,
//     doubling up to kRelistenMaxDelay (from the first step again after a successful LISTEN), and
//     another try. No failure of a feed ends the process.
//  6. stop() means the channel was released: the pool has already taken it out and closes its
//     relay. The feed UNLISTENs and gives its connection back (or closes the connection when the
//     UNLISTEN fails), or, while it waits for a connection, stops waiting at once, so that the
//     connection goes to a channel that has sockets. stop() is thread-safe, idempotent, never
//     blocks and is called under relayPoolMutex; the feed delivers nothing after it.
//  7. The end of the server context ends the feed quietly, wherever it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "fanout/relay.h"

namespace tolvane {

class ChannelFeed {
 public:
  virtual ~ChannelFeed() = default;
  ChannelFeed(const ChannelFeed&) = delete;
  ChannelFeed& operator=(const ChannelFeed&) = delete;

  // The channel was released (see 6 above).
  virtual void stop() = 0;

  // Whether the feed has listened to its channel (markListening was called).
  bool listening() const { return outcome_.load(std::memory_order_acquire) == kListened; }
  // Waits until the feed has listened or will never listen, ctx ends or limit passes; returns
  // listening(). Runs on any serial executor (a loop run by one thread, or a strand).
  boost::asio::awaitable<bool> waitListening(Context::Ptr ctx, std::chrono::milliseconds limit);

 protected:
  ChannelFeed() = default;
  // The feed's LISTEN has taken effect (see 3 above); later calls, and markEnded, do nothing.
  void markListening();
  // The feed will never listen (see 3 above); later calls, and markListening, do nothing.
  void markEnded();

 private:
  static constexpr int kOpen = 0, kListened = 1, kEnded = 2;
  void settle(int outcome);

  std::atomic<int> outcome_{kOpen};
  // Ended once the outcome is known: a context serves as a latch that any thread may set and
  // any executor may wait on, raced against other waits.
  const Context::Ptr settled_ = Context::withCancel(Context::background());
};

// Makes the feed of a new channel, whose relay it is given (see 1 above).
using FeedFactory = std::function<std::shared_ptr<ChannelFeed>(const std::string& channel, BcastRelay relay)>;

}  // namespace tolvane
