// The release of idle channels: a channel whose relay has had no subscription for the linger time leaves the pool.
//
// Runs on the pool's executor. A relay tells the pool (through its hook, posted here) when its
// last subscription has left or it has closed; one timer per idle channel then waits out the
// linger, measured from the last time the channel was found empty, and the release is decided
// under relayPoolMutex, where subscriptions are also made: a channel that has a subscription
// again by then stays.
#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.h"
#include "core/memory_return.h"
#include "db/client_log.h"
#include "fanout/relay_pool.h"

namespace tolvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// The freed memory goes back once releases have paused this long (a burst costs one heap walk)
// or, under a steady churn, this long after the first release not yet followed by one.
constexpr std::chrono::seconds kMemoryReturnQuiet{2};
constexpr std::chrono::seconds kMemoryReturnLongest{10};
}  // namespace

void RelayPool::relayEmptied(const std::weak_ptr<RelayPool>& pool, const std::string& channel,
                             const BcastRelay& relay) {
  std::shared_ptr<RelayPool> self = pool.lock();
  if (!self) return;
  // Posted, never inline: the hook may run under relayPoolMutex (a release closes the relay).
  asio::post(self->ex_, [self, channel, relay = std::weak_ptr<Relay>(relay)] { self->onEmptied(channel, relay); });
}

RelayPool::Channels::iterator RelayPool::findRelay(const std::string& channel, const std::weak_ptr<Relay>& relay) {
  auto it = channels_.find(channel);
  if (it == channels_.end() || it->second.relay != relay.lock()) return channels_.end();
  return it;
}

void RelayPool::onEmptied(const std::string& channel, const std::weak_ptr<Relay>& relay) {
  std::lock_guard lock(*mutex_);
  auto it = findRelay(channel, relay);
  if (it == channels_.end()) return;  // released or replaced meanwhile
  Channel& c = it->second;
  // A relay closed by its feed (the name was refused) has closed its sockets already.
  if (c.relay->isClosed()) {
    std::shared_ptr<ChannelFeed> feed = std::move(c.feed);
    channels_.erase(it);
    feed->stop();  // it has ended by itself: a no-op
    return;
  }
  if (c.relay->subscriptionCount() > 0) return;  // a socket came meanwhile
  c.emptySince = Clock::now();
  if (limits_.linger <= std::chrono::nanoseconds::zero()) {
    release(it);
    return;
  }
  if (c.lingering) return;  // the running timer sees the new emptySince
  c.lingering = true;
  startLinger(channel, c.relay, limits_.linger);
}

void RelayPool::startLinger(const std::string& channel, const BcastRelay& relay, std::chrono::nanoseconds wait) {
  // The timer belongs to its own wait, never to the entry, which other threads may erase.
  auto timer = std::make_shared<asio::steady_timer>(ex_, wait);
  timer->async_wait([self = shared_from_this(), timer, channel,
                     relay = std::weak_ptr<Relay>(relay)](const boost::system::error_code& ec) {
    if (!ec) self->onLingerEnd(channel, relay);
  });
}

void RelayPool::onLingerEnd(const std::string& channel, const std::weak_ptr<Relay>& relay) {
  std::lock_guard lock(*mutex_);
  auto it = findRelay(channel, relay);
  if (it == channels_.end()) return;
  Channel& c = it->second;
  c.lingering = false;
  if (c.relay->isClosed() || c.relay->subscriptionCount() > 0) return;  // its own hook sees to it
  auto left = c.emptySince + limits_.linger - Clock::now();
  if (left > Clock::duration::zero()) {
    // The channel had a socket again, and lost it, while the timer ran.
    c.lingering = true;
    startLinger(channel, c.relay, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    return;
  }
  release(it);
}

void RelayPool::release(Channels::iterator it) {
  logDebug("Channel '%s' released, without a socket for %s", it->first, formatGoDuration(limits_.linger));
  Channel c = std::move(it->second);
  channels_.erase(it);
  // Nothing can subscribe to the relay any more: the mutex is held and the pool has let it go.
  c.relay->close();
  c.feed->stop();
  scheduleMemoryReturn();
}

// Under the mutex, as release() is.
void RelayPool::scheduleMemoryReturn() {
  const Clock::time_point now = Clock::now();
  memoryReturnAt_ = now + kMemoryReturnQuiet;
  if (memoryReturnDue_) return;
  memoryReturnDue_ = true;
  memoryReturnLatest_ = now + kMemoryReturnLongest;
  startMemoryReturn(kMemoryReturnQuiet);
}

void RelayPool::startMemoryReturn(Clock::duration wait) {
  auto timer = std::make_shared<asio::steady_timer>(ex_, wait);
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(*self->mutex_);
      const Clock::time_point now = Clock::now();
      const Clock::time_point at = std::min(self->memoryReturnAt_, self->memoryReturnLatest_);
      if (now < at) {
        self->startMemoryReturn(at - now);
        return;
      }
      self->memoryReturnDue_ = false;
    }
    returnFreedMemory();
  });
}

}  // namespace tolvane
