// Relay pool lookups, the making of a channel's relay with its feed, and the making of the socket context.
#include "fanout/relay_pool.h"

#include <cassert>
#include <utility>

namespace tolvane {

std::shared_ptr<RelayPool> RelayPool::create(boost::asio::any_io_executor ex, std::shared_ptr<std::mutex> mutex,
                                             ChannelLimits limits, FeedFactory feeds) {
  return std::make_shared<RelayPool>(PrivateTag{}, std::move(ex), std::move(mutex), limits, std::move(feeds));
}

RelayPool::RelayPool(PrivateTag, boost::asio::any_io_executor ex, std::shared_ptr<std::mutex> mutex,
                     ChannelLimits limits, FeedFactory feeds)
    : ex_(std::move(ex)), mutex_(std::move(mutex)), limits_(limits), feeds_(std::move(feeds)) {
  assert(feeds_ && "every channel gets a feed");
}

BcastRelay RelayPool::GetRelay(std::string_view channel) {
  auto it = channels_.find(channel);
  // A relay its feed closed (the name was refused) is replaced at once, before the pool has
  // dropped it on its own: a later request tries the name afresh.
  if (it != channels_.end() && !it->second.relay->isClosed()) return it->second.relay;
  if (it == channels_.end() && channels_.size() >= limits_.maxChannels) return nullptr;
  std::string name(channel);
  // The hook keeps neither the pool nor the relay alive.
  BcastRelay relay =
      Relay::create([pool = weak_from_this(), name](const BcastRelay& r) { relayEmptied(pool, name, r); });
  Channel made{relay, feeds_(name, relay), {}, false};
  if (it == channels_.end()) {
    channels_.emplace(std::move(name), std::move(made));
  } else {
    it->second.feed->stop();  // it has ended by itself; stop() is a no-op then
    it->second = std::move(made);
  }
  return relay;
}

bool RelayPool::HasChannel(std::string_view channel) const {
  auto it = channels_.find(channel);
  return it != channels_.end() && !it->second.relay->isClosed();
}

std::shared_ptr<ChannelFeed> RelayPool::feedOf(std::string_view channel) const {
  auto it = channels_.find(channel);
  return it == channels_.end() ? nullptr : it->second.feed;
}

SocketContext makeSocketContext(std::shared_ptr<Pool> db, boost::asio::any_io_executor ex, ChannelLimits limits,
                                FeedFactory feeds) {
  auto mutex = std::make_shared<std::mutex>();
  return SocketContext{RelayPool::create(std::move(ex), mutex, limits, std::move(feeds)), mutex, std::move(db)};
}

}  // namespace tolvane
