// The channel mode's feed factory: a listener task per new channel, started through a post.
#include "fanout/listener_feed.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "fanout/listener.h"

namespace tolvane {

namespace asio = boost::asio;

FeedFactory listenerFeeds(Context::Ptr serverCtx, std::shared_ptr<Pool> db, asio::any_io_executor ex,
                          std::function<void()> onTaskEnd) {
  return [serverCtx = std::move(serverCtx), db = std::move(db), ex = std::move(ex), onTaskEnd = std::move(onTaskEnd)](
             const std::string& channel, BcastRelay relay) {
    auto feed = std::make_shared<ListenerFeed>(serverCtx);
    // Posted, never inline: the factory runs under relayPoolMutex.
    asio::post(ex, [ex, serverCtx, db, channel, relay = std::move(relay), feed, onTaskEnd]() mutable {
      asio::co_spawn(
          ex,
          listenForNotify(std::move(serverCtx), std::move(feed), std::move(db), std::move(channel), std::move(relay)),
          [onTaskEnd = std::move(onTaskEnd)](std::exception_ptr) {
            if (onTaskEnd) onTaskEnd();
          });
    });
    return std::shared_ptr<ChannelFeed>(feed);
  };
}

}  // namespace tolvane
