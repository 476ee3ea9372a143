// Relay: one per channel; offers each notification to every registered subscription.
//
// Each subscription owns a small mailbox, and may name the event loop its reader
// runs on. A delivery takes a snapshot of the registered mailboxes, grouped by loop,
// under a short lock. It hands the notification to each loop once; there, on the
// reader's own thread, it is pushed into each local mailbox, so the reader's wake-up
// stays inside its loop; the loop's worker pushes the notifications its lane holds as
// one run, so a busy socket takes them in one wake-up. A full mailbox is waited on (raced against the delivery's
// context) on that loop, holding no lock. The delivery returns when every loop is
// done. Mailboxes registered without a loop are served by the delivery itself. Closing a
// subscription closes its mailbox, which fails a push waiting on it at once, so a
// delivery never waits on a socket that has gone and a close never waits on a
// delivery. The relay keeps only mailboxes, never a socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/context.h"
#include "core/result.h"
#include "db/notification.h"
#include "fanout/mailbox.h"

namespace tolvane {

// One notification as every subscription of a delivery shares it: allocated once per
// delivery, so a fan-out to N sockets costs N reference counts, never N copies.
using RelayMessage = std::shared_ptr<const Notification>;
// Consecutive notifications handed to a mailbox in one push: a lane gives each of its
// sockets the run it holds at once, so a socket takes (and writes) them in one step. Shared
// by every mailbox of the loop, never copied per socket.
using RelayRun = std::shared_ptr<const std::vector<RelayMessage>>;
using RelayQueue = Mailbox<RelayRun>;

class Relay;
using BcastRelay = std::shared_ptr<Relay>;

// One registration with a relay, made for one socket. Its one reader takes the
// notifications one by one with tryReceive (or receive); close() (or the destructor) ends it
// once. The reader keeps the run it took last until it has taken every notification of it.
class Subscription {
 public:
  Subscription(BcastRelay relay, RelayQueue::Ptr queue, std::uint32_t id);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  std::uint32_t id() const { return id_; }

  // The next notification, or MailboxErrc::closed once the subscription or its relay has
  // been closed (the rest of a run already taken is still served).
  boost::asio::awaitable<std::tuple<boost::system::error_code, RelayMessage>> receive();
  // Completes when a notification is ready for tryReceive (taking nothing), or with
  // MailboxErrc::closed; the form to race against a timer or a context. Wait only after
  // tryReceive returned wouldWait: the rest of a run already taken does not count.
  template <class Token>
  auto asyncWaitReady(Token&& token) {
    return queue_->asyncWaitReady(std::forward<Token>(token));
  }
  // Takes the next notification without waiting; one reader only.
  MailboxResult tryReceive(RelayMessage& out);
  // The allocation-free form of asyncWaitReady: false when a notification is ready (or the
  // queue closed) now; true when watcher will be called once when one is. Like
  // asyncWaitReady, only after tryReceive returned wouldWait.
  bool watch(std::weak_ptr<MailboxWatcher> watcher) { return queue_->watch(std::move(watcher)); }
  const RelayQueue::Ptr& queue() const { return queue_; }

  // Closes the queue (a queued notification is dropped, a waiting reader wakes and
  // finds it closed, a delivery waiting on it moves on) and leaves the relay.
  // Only the first call has an effect; thread-safe.
  void close();

 private:
  BcastRelay relay_;
  RelayQueue::Ptr queue_;
  RelayRun run_;          // the run being taken, touched by the reader only
  std::size_t next_ = 0;  // its next notification
  std::uint32_t id_;
  std::atomic<bool> closed_{false};
};

class Relay : public std::enable_shared_from_this<Relay> {
  struct PrivateTag {};

 public:
  // Notifications a loop's lane holds beyond the one its worker is offering.
  static constexpr std::size_t kLaneDepth = 16;
  // The most notifications a lane hands a mailbox in one run.
  static constexpr std::size_t kRunLength = 16;

  static BcastRelay create() { return std::make_shared<Relay>(PrivateTag{}); }
  explicit Relay(PrivateTag) {}
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Registers a subscription whose queue holds `capacity` runs (a run is at most kRunLength
  // notifications). Ids are 0, 1, 2, ... in registration order (32-bit, wrapping, skipping
  // ids in use).
  // Fails once the relay has been closed.
  // `loop` is the single-threaded executor (or the executor under the strand) the
  // reader waits on; deliveries push into the queue on that loop. A null loop means
  // the delivery pushes from wherever it runs.
  Result<std::shared_ptr<Subscription>> subscribe(std::size_t capacity, boost::asio::any_io_executor loop = {});

  // Offers msg to every subscription registered when the delivery starts; returns once each has
  // taken it into its queue (or was closed meanwhile), or as soon as ctx ends, skipping the
  // subscriptions not served yet. Subscriptions on a loop are served through their loop's lane: the
  // delivery returns once each lane has taken it, and a lane runs at most kLaneDepth + 2 runs
  // (of kRunLength notifications at most) ahead of its slowest mailbox, so a full mailbox
  // still holds up the channel. Must run on a strand or a single-threaded executor: its waits
  // race against ctx through cancellation slots.
  boost::asio::awaitable<void> deliver(Context::Ptr ctx, RelayMessage msg);
  boost::asio::awaitable<void> deliver(Context::Ptr ctx, Notification n);
  // Offers consecutive notifications (at most kRunLength) as deliver does one by one, with one
  // hand-off per loop for them all: what the channel listener does with the notifications its
  // connection has already received.
  boost::asio::awaitable<void> deliver(Context::Ptr ctx, RelayRun run);

  // Closes the relay for good: every registered subscription's queue is closed (its
  // reader finds it closed) and later registrations fail.
  void close();
  bool closed() const;
  std::size_t subscriptionCount() const;

 private:
  friend class Subscription;
  // One loop's share of the deliveries: notifications queue up here (a few at most) and a
  // worker on that loop offers each, in order, to the loop's mailboxes.
  struct Group;
  using GroupPtr = std::shared_ptr<const Group>;
  struct LaneItem {
    RelayRun run;
    GroupPtr group;
    Context::Ptr ctx;
  };
  using Lane = Mailbox<LaneItem>;
  struct Entry {
    RelayQueue::Ptr queue;
    boost::asio::any_io_executor loop;
  };
  // The queues of one loop (or of no loop, with no lane), in registration order.
  struct Group {
    boost::asio::any_io_executor loop;
    Lane::Ptr lane;
    std::vector<RelayQueue::Ptr> queues;
  };
  using Snapshot = std::shared_ptr<const std::vector<GroupPtr>>;

  Snapshot snapshot();
  void unregister(std::uint32_t id, const RelayQueue::Ptr& queue);
  static boost::asio::awaitable<void> runLane(Lane::Ptr lane);
  static boost::asio::awaitable<bool> offerEach(const Group& group, const Context::Ptr& ctx, const RelayRun& run);

  mutable std::mutex mutex_;  // held for map steps only, never across a wait
  bool closed_ = false;
  std::uint32_t nextId_ = 0;
  std::map<std::uint32_t, Entry> subscriptions_;
  Snapshot snapshot_;  // reused by deliveries until the set changes; null when stale
  std::vector<std::pair<boost::asio::any_io_executor, Lane::Ptr>> lanes_;  // one per loop, for good
};

}  // namespace tolvane
