// SharedListener: many channels listened to on a few pooled connections, each LISTENing to many names.
//
// Each connection is a link: a task that holds one pooled connection, LISTENs and UNLISTENs in
// batches (one round trip for all the changes asked for since the last one), waits for
// notifications and hands each to the feeds of its listened name, found in a hash map. The
// spreading rule: a new name goes to the oldest link with fewer than kChannelsPerConnection
// names; when every link has that many, a new link opens while the pool's maximum allows, and
// beyond it the least loaded link takes the name. Every listening session slows every
// notifying commit in the database, and each session checks its list of names linearly for
// every notification in the database: the count keeps that check short (README, ListenMode).
//
// A link whose connection is lost moves all its names to a new connection, LISTENed in one
// round trip, after the channel listener's back-off; a link left without names gives its
// connection back to the pool. A name the database refuses closes its channels' relays only.
//
// Thread-safety: the map of names and the links' lists are guarded by one mutex, held for map
// steps only, never across a wait, and never while a relay is closed or a feed's latch is set.
// Each link runs on a strand of its own, which also runs the deliveries of its feeds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/context.h"
#include "db/notification.h"
#include "db/pg_error.h"
#include "fanout/channel_feed.h"
#include "fanout/listen_counters.h"
#include "fanout/relay.h"

namespace tolvane {

class Connection;
class Pool;  // the database pool (db/pool.h)
class PooledConn;

class SharedListener : public std::enable_shared_from_this<SharedListener> {
  struct PrivateTag {};

 public:
  // How many names a link takes before the next link opens (README, ListenMode).
  static constexpr std::size_t kChannelsPerConnection = 2000;
  // Notifications a channel may have waiting for its relay before its link stops taking more
  // from the database: the most a slow channel costs the other channels of its connection is
  // to wait while it is this far behind (beyond what its relay's lanes hold).
  static constexpr std::size_t kChannelBacklog = 256;
  // The same for all the channels of a link together, which bounds the memory they hold.
  static constexpr std::size_t kLinkBacklog = 4096;

  // ex runs the links (each on a strand of its own); serverCtx ends them all.
  static std::shared_ptr<SharedListener> create(Context::Ptr serverCtx, std::shared_ptr<Pool> db,
                                                boost::asio::any_io_executor ex,
                                                std::size_t perConnection = kChannelsPerConnection);
  SharedListener(PrivateTag, Context::Ptr serverCtx, std::shared_ptr<Pool> db, boost::asio::any_io_executor ex,
                 std::size_t perConnection);

  // The feed of `channel` (the name as asked for), whose notifications arrive under `listened`,
  // the name the database listens to for it; several channels may share one listened name.
  // Never blocks or waits: the LISTEN is left to the name's link. Any thread.
  std::shared_ptr<ChannelFeed> add(const std::string& channel, std::string listened, BcastRelay relay);

  // The names of each open link, oldest link first: what tests and benchmarks look at.
  std::vector<std::size_t> namesPerLink() const;

 private:
  class Feed;
  struct Name;
  using FeedPtr = std::shared_ptr<Feed>;

  // One connection's worth of names, and the task that serves them.
  struct Link {
    Link(const boost::asio::any_io_executor& ex, const Context::Ptr& serverCtx);
    boost::asio::strand<boost::asio::any_io_executor> strand;
    // Ends with the server context, or when the link is retired while it holds no connection.
    const Context::Ptr ctx;
    // Under mutex_:
    std::unordered_set<Name*> names;
    std::vector<std::string> dirty;  // names whose LISTEN state may not be what their feeds want
    Connection* conn = nullptr;      // the connection held, for wakes
    bool retired = false;            // out of links_: takes no more names, and ends
    // On the strand:
    std::size_t backlog = 0;         // notifications taken from the database, not yet given to a relay
    boost::asio::steady_timer room;  // never expires: a delivery that takes from a backlog cancels it
    ListenWait relistening;          // from a loss of a listening connection until its names listen again
  };
  using LinkPtr = std::shared_ptr<Link>;

  // One channel's feed: its relay, the context of its deliveries, and what waits for its relay.
  class Feed : public ChannelFeed {
   public:
    Feed(std::weak_ptr<SharedListener> owner, std::string channel, std::string listened, BcastRelay relay,
         Context::Ptr ctx, LinkPtr link);
    // Ends the deliveries and takes the channel off its name (any thread, never blocks).
    void stop() override;
    using ChannelFeed::markEnded;
    using ChannelFeed::markListening;

    const std::string channel;  // as asked for: the name the log lines show
    const std::string listened;
    const BcastRelay relay;
    const Context::Ptr ctx;  // every delivery's: ends with the server context or stop()
    const LinkPtr link;
    bool announced = false;  // under mutex_: its "Listening to" line was written
    // On the link's strand; a backlog that is not empty always has a delivery running.
    std::deque<RelayMessage> backlog;
    bool delivering = false;

   private:
    const std::weak_ptr<SharedListener> owner_;
    std::atomic<bool> stopped_{false};
  };

  // One listened name: the feeds of the channels that map to it, and its state on its link.
  struct Name {
    std::string listened;
    LinkPtr link;
    std::vector<FeedPtr> feeds;
    bool listening = false;  // LISTENed on the link's connection
    bool inFlight = false;   // its LISTEN or UNLISTEN is under way
    bool dirty = false;      // in link->dirty
  };

  // The changes a link sends in one round trip (UNLISTENs, then LISTENs).
  struct Batch {
    std::vector<std::string> unlisten;
    std::vector<std::string> listen;
    std::vector<FeedPtr> announce;  // whose "Listening to" line is due before the LISTEN
    bool retire = false;            // nothing left: the link ends
    bool empty() const { return unlisten.empty() && listen.empty(); }
  };
  // How the link's work on one connection ended.
  struct LinkEnd {
    enum Kind { stopped, lost, failed } kind;
    Error error;
    bool listened = false;  // a batch was LISTENed on the connection
    std::chrono::steady_clock::time_point listeningSince{};
  };

  // shared_listener.cpp; under mutex_ where a name says so.
  LinkPtr pickLinkLocked();
  void markDirtyLocked(Name& name);
  void eraseLocked(Name& name);
  void retireLocked(const LinkPtr& link);
  Batch takeBatchLocked(const LinkPtr& link);
  std::size_t feedCountLocked(const Link& link) const;
  void remove(Feed& feed);
  // After the round trip: each name's new state; refused names close their channels' relays.
  void applyBatch(const LinkPtr& link, const Batch& batch, const std::vector<std::pair<std::string, DbError>>& refused,
                  bool done);
  // The connection is gone: every name of the link that has channels is to be LISTENed again,
  // the others go. False when none is left (the link is retired).
  bool relistenAll(const LinkPtr& link);

  // shared_link.cpp, on the link's strand.
  static boost::asio::awaitable<void> runLink(std::shared_ptr<SharedListener> self, LinkPtr link);
  boost::asio::awaitable<LinkEnd> serveLink(const LinkPtr& link, bool relisten);
  boost::asio::awaitable<LinkEnd> listenOn(const LinkPtr& link, PooledConn& conn);
  boost::asio::awaitable<void> dispatch(const LinkPtr& link, std::vector<Notification> notes);
  static boost::asio::awaitable<void> deliverBacklog(FeedPtr feed, LinkPtr link);
  void endLink(const LinkPtr& link);

  const Context::Ptr serverCtx_;
  const std::shared_ptr<Pool> db_;
  const boost::asio::any_io_executor ex_;
  const std::size_t perConnection_;

  mutable std::mutex mutex_;                     // guards what follows, and the fields above marked so
  std::unordered_map<std::string, Name> names_;  // by listened name: O(1) per notification
  std::vector<LinkPtr> links_;                   // open links, oldest first
};

// The factory of shared mode: each new channel's feed is added to listener under the name the
// database listens to for it (listenedName).
FeedFactory sharedFeeds(std::shared_ptr<SharedListener> listener,
                        std::function<std::string(std::string_view)> listenedName);
// The same for a relay pool keyed by listened names already (as the listen endpoint keys it): a
// notification's channel, in the form the connection reports it, finds its feeds under that key.
FeedFactory sharedFeeds(std::shared_ptr<SharedListener> listener);

}  // namespace tolvane
