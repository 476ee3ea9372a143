// Getting a channel's relay, and starting its listener task with it when it is new.
#include "fanout/channel_relay.h"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "fanout/listener.h"

namespace tolvane {

namespace asio = boost::asio;

BcastRelay relayOf(const SocketContext& sc, const Context::Ptr& serverCtx, const std::string& channel,
                   const asio::any_io_executor& ex, std::function<void()> onTaskEnd) {
  std::lock_guard lock(*sc.relayPoolMutex);
  if (sc.relayPool->HasChannel(channel)) return sc.relayPool->GetRelay(channel);
  BcastRelay relay = sc.relayPool->GetRelay(channel);
  asio::post(ex, [ex, serverCtx, sc, channel, onTaskEnd = std::move(onTaskEnd)]() mutable {
    asio::co_spawn(ex, listenForNotify(std::move(serverCtx), std::move(sc), std::move(channel)),
                   [onTaskEnd = std::move(onTaskEnd)](std::exception_ptr) {
                     if (onTaskEnd) onTaskEnd();
                   });
  });
  return relay;
}

}  // namespace tolvane
