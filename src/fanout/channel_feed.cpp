// ChannelFeed's part common to every feed: the latch of its first LISTEN and the bounded wait on it.
#include "fanout/channel_feed.h"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void ChannelFeed::markListening() { settle(kListened); }

void ChannelFeed::markEnded() { settle(kEnded); }

void ChannelFeed::settle(int outcome) {
  int open = kOpen;
  // Only the move from kOpen succeeds: after markListening stores 1, a later markEnded finds 1
  // instead of 0 and changes nothing. The outcome is stored before the cancel, so a waiter woken
  // by settled_ already reads it.
  if (outcome_.compare_exchange_strong(open, outcome, std::memory_order_acq_rel)) settled_->cancel();
}

asio::awaitable<bool> ChannelFeed::waitListening(Context::Ptr ctx, std::chrono::milliseconds limit) {
  if (settled_->done() || ctx->done()) co_return listening();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple turns a wait's error into a plain result, so whichever wait finishes first, even with
  // an error, ends the race and cancels the others.
  co_await (settled_->asyncWait(asio::as_tuple(asio::use_awaitable)) ||
            ctx->asyncWait(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Which wait won doesn't matter: settled_ also ends on markEnded, which must give false.
  co_return listening();
}

}  // namespace tolvane
