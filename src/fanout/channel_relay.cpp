// A socket's subscription to its channel, made in one step with the channel's relay and feed.
#include "fanout/channel_relay.h"

#include <mutex>
#include <utility>

namespace tolvane {

Result<ChannelSubscription> subscribeChannel(const SocketContext& sc, const std::string& channel,
                                             const boost::asio::any_io_executor& loop) {
  std::lock_guard lock(*sc.relayPoolMutex);
  for (;;) {
    BcastRelay relay = sc.relayPool->GetRelay(channel);
    if (!relay) return makeError(std::string(kTooManyChannels));
    Result<std::shared_ptr<Subscription>> subscribed = relay->subscribe(sc.relayPool->limits().socketQueue, loop);
    if (subscribed) return ChannelSubscription{std::move(subscribed).value(), sc.relayPool->feedOf(channel)};
    // Its feed closed the relay since GetRelay found it (the name was refused; that takes no
    // lock): the next GetRelay makes a new relay and feed, as for any later request.
  }
}

}  // namespace tolvane
