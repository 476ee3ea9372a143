// The channel mode's feeds: per channel, one listener task on a pooled connection of its own.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/context.h"
#include "fanout/channel_feed.h"

namespace tolvane {

class Pool;  // the database pool (db/pool.h)

// The feed of one channel in channel mode: its listener task (listenForNotify) runs under a
// context of its own, a child of the server context, which stop() ends.
class ListenerFeed : public ChannelFeed {
 public:
  explicit ListenerFeed(const Context::Ptr& serverCtx) : ctx_(Context::withCancel(serverCtx)) {}

  // Thread-safe, idempotent, never blocks: the task's waits end on its own executor.
  void stop() override { ctx_->cancel(); }
  // Ends with stop() or with the server context.
  const Context::Ptr& context() const { return ctx_; }

  // For the feed's task.
  using ChannelFeed::markEnded;
  using ChannelFeed::markListening;

 private:
  const Context::Ptr ctx_;
};

// The factory of channel mode: each new channel's listener task is started through a post on
// ex, with serverCtx (whose end ends every task) and the database pool db. ex must suit
// listenForNotify: an event loop run by one thread, or a strand. onTaskEnd, when given, is called
// on ex each time a task has ended; the process never waits for its tasks, its tests do.
FeedFactory listenerFeeds(Context::Ptr serverCtx, std::shared_ptr<Pool> db, boost::asio::any_io_executor ex,
                          std::function<void()> onTaskEnd = {});

}  // namespace tolvane
