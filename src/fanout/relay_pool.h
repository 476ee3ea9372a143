// Relay pool: each channel's relay and feed, the release of idle channels, and the socket context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "fanout/channel_feed.h"
#include "fanout/relay.h"

namespace tolvane {

class Pool;  // the database pool (db/pool.h)

// How long channels stay, how many there may be, and how far their sockets may fall behind.
struct ChannelLimits {
  // How long a channel whose last socket has gone stays, for a socket that comes back; 0 (or
  // less) releases it at once.
  std::chrono::nanoseconds linger = std::chrono::seconds(5);
  // The most channels held at once; a request for one more is refused.
  std::size_t maxChannels = 10000;
  // Each socket's queue: a socket whose queue would pass these is dropped.
  QueueBounds socketQueue;
};

// Channel name to its relay and feed, keyed byte for byte (Orders and orders are two channels).
// Each channel has at most one relay and one feed at any time, made together. The map is not
// thread-safe by itself: every public call is made under relayPoolMutex (the `mutex` given to
// create). The pool takes that mutex itself only on its executor, where it releases a channel
// whose relay has had no subscription for the linger time (or was closed by its feed): under
// the mutex, so that a request either finds the channel before its release is decided, or makes
// a new relay and feed after it.
class RelayPool : public std::enable_shared_from_this<RelayPool> {
  struct PrivateTag {};

 public:
  // ex runs the linger timers; feeds makes the feed of each new channel (see channel_feed.h).
  static std::shared_ptr<RelayPool> create(boost::asio::any_io_executor ex, std::shared_ptr<std::mutex> mutex,
                                           ChannelLimits limits, FeedFactory feeds);
  RelayPool(PrivateTag, boost::asio::any_io_executor ex, std::shared_ptr<std::mutex> mutex, ChannelLimits limits,
            FeedFactory feeds);

  // The channel's relay. When the pool has none, or only one its feed has closed, a new relay
  // and its feed; null when that would be a channel beyond the limit.
  BcastRelay GetRelay(std::string_view channel);
  // Whether the pool holds an open relay for the channel.
  bool HasChannel(std::string_view channel) const;
  // The feed of the channel's relay, or null.
  std::shared_ptr<ChannelFeed> feedOf(std::string_view channel) const;
  // How many channels the pool holds.
  std::size_t size() const { return channels_.size(); }
  // Fixed at creation: read without the mutex.
  const ChannelLimits& limits() const { return limits_; }

 private:
  struct Channel {
    BcastRelay relay;
    std::shared_ptr<ChannelFeed> feed;
    std::chrono::steady_clock::time_point emptySince;
    bool lingering = false;  // a linger timer runs for this relay
  };
  using Channels = std::map<std::string, Channel, std::less<>>;

  // channel_release.cpp, on ex:
  // The relay hook: hands the news to ex, never acting on the caller's thread.
  static void relayEmptied(const std::weak_ptr<RelayPool>& pool, const std::string& channel, const BcastRelay& relay);
  void onEmptied(const std::string& channel, const std::weak_ptr<Relay>& relay);
  void startLinger(const std::string& channel, const BcastRelay& relay, std::chrono::nanoseconds wait);
  void onLingerEnd(const std::string& channel, const std::weak_ptr<Relay>& relay);
  // Under the mutex: the entry leaves the pool, its relay closes and its feed stops.
  void release(Channels::iterator it);
  Channels::iterator findRelay(const std::string& channel, const std::weak_ptr<Relay>& relay);
  // After releases: what the released channels held goes back to the system (see the .cpp).
  void scheduleMemoryReturn();
  void startMemoryReturn(std::chrono::steady_clock::duration wait);

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<std::mutex> mutex_;
  const ChannelLimits limits_;
  const FeedFactory feeds_;
  Channels channels_;
  // Under the mutex: a memory return waits for its timer, due at the earlier of the two times.
  bool memoryReturnDue_ = false;
  std::chrono::steady_clock::time_point memoryReturnAt_;
  std::chrono::steady_clock::time_point memoryReturnLatest_;
};

// What the listen handler is given: a handle, whose copies share the same relay pool, lock and
// database pool.
struct SocketContext {
  std::shared_ptr<RelayPool> relayPool;
  std::shared_ptr<std::mutex> relayPoolMutex;  // held for map steps only, never across a wait
  std::shared_ptr<Pool> db;
};

// A socket context with a new, empty relay pool and its lock, around the given database pool.
// ex runs the pool's linger timers; feeds makes each new channel's feed.
SocketContext makeSocketContext(std::shared_ptr<Pool> db, boost::asio::any_io_executor ex, ChannelLimits limits,
                                FeedFactory feeds);

}  // namespace tolvane
