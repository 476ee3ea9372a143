// A socket's subscription to its channel: the channel's relay and feed, made together under relayPoolMutex if missing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.h"
#include "fanout/channel_feed.h"
#include "fanout/relay.h"
#include "fanout/relay_pool.h"

namespace tolvane {

// The error of a request for a new channel beyond the pool's limit.
inline constexpr std::string_view kTooManyChannels = "too many channels";

struct ChannelSubscription {
  std::shared_ptr<Subscription> subscription;
  std::shared_ptr<ChannelFeed> feed;  // the channel's, for the wait until it listens
};

// Under relayPoolMutex, in one step: gets the channel's relay, or makes it with its feed (the
// pool's factory posts the feed's work), and registers a subscription whose queue has the
// pool's socket-queue bounds, served on `loop` (see Relay::subscribe). So a socket either keeps a relay
// that is in the pool, or gets a new relay and feed after a release: never a relay that has
// left it. Fails with kTooManyChannels when the channel is new and the pool holds its limit.
Result<ChannelSubscription> subscribeChannel(const SocketContext& sc, const std::string& channel,
                                             const boost::asio::any_io_executor& loop);

}  // namespace tolvane
