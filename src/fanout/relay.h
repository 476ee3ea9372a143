// Relay: one per channel; offers each notification to every registered subscription.
//
// Each subscription owns a bounded queue (fanout/socket_queue.h) and names the event loop its
// reader runs on. A delivery takes a snapshot of the registered queues, grouped by loop, under a
// short lock, and hands the notifications to each loop's lane once; there, on the reader's own
// thread, the loop's worker pushes what its lane holds, as one run, into each local queue, so
// the reader's wake-up stays inside its loop and a busy socket takes several notifications in
// one wake-up. The worker never waits on a queue: a socket too far behind overflows its queue
// and is dropped by its session, and the worker moves on to the next. So a channel waits only
// for its loops (a lane is full while its loop is busy), never for one socket. Closing a
// subscription closes its queue, so a close never waits on a delivery. The relay keeps only
// queues, never a socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/result.h"
#include "db/notification.h"
#include "fanout/mailbox.h"
#include "fanout/socket_queue.h"

namespace tolvane {

class Relay;
using BcastRelay = std::shared_ptr<Relay>;

// One registration with a relay, made for one socket. Its one reader takes the
// notifications one by one with tryReceive and, when there is none, waits with watch;
// close() (or the destructor) ends it once. The reader keeps the run it took last until it
// has taken every notification of it.
class Subscription {
 public:
  using QueuePtr = std::shared_ptr<SocketQueue>;
  Subscription(BcastRelay relay, QueuePtr queue, std::uint32_t id);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Takes the next notification without waiting; one reader only. closed once the
  // subscription or its relay has been closed, or its queue overflowed (the rest of a run
  // already taken is still served).
  MailboxResult tryReceive(RelayMessage& out);
  // Waits without an allocation: false when a notification is ready (or the queue closed)
  // now; true when watcher will be called once when one is. Only after tryReceive returned
  // wouldWait: the rest of a run already taken does not count. Whatever it returns, watcher is
  // also called when the queue overflows or closes later.
  bool watch(std::weak_ptr<MailboxWatcher> watcher) { return queue_->watch(std::move(watcher)); }
  // Whether the socket fell too far behind: a delivery found its queue full. Cheap: no lock.
  bool overflowed() const { return queue_->overflowed(); }

  // Closes the queue (a queued notification is dropped, a waiting reader wakes and
  // finds it closed, a delivery waiting on it moves on) and leaves the relay.
  // Only the first call has an effect; thread-safe.
  void close();

 private:
  BcastRelay relay_;
  QueuePtr queue_;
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
  // The most notifications a lane hands a socket queue in one run.
  static constexpr std::size_t kRunLength = 16;

  // Called, outside the relay's lock, each time the last registered subscription leaves and
  // once when the relay closes: what lets the relay pool release an idle channel.
  using EmptyHook = std::function<void(const BcastRelay&)>;

  static BcastRelay create(EmptyHook onEmpty = {}) { return std::make_shared<Relay>(PrivateTag{}, std::move(onEmpty)); }
  Relay(PrivateTag, EmptyHook onEmpty) : onEmpty_(std::move(onEmpty)) {}
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Registers a subscription whose queue holds what `bounds` allow. Subscriptions are served in
  // registration order. Fails once the relay has been closed.
  // `loop` is the executor the reader waits on, where the loop's lane worker pushes into the
  // queue: an event loop run by one thread, or a strand where several threads run one
  // executor. The worker runs on it as it is: its pushes race against the delivery's context
  // through cancellation slots, which want handlers that never overlap.
  Result<std::shared_ptr<Subscription>> subscribe(QueueBounds bounds, boost::asio::any_io_executor loop);

  // Offers consecutive notifications (at most kRunLength) to every subscription registered
  // when the delivery starts, through their loops' lanes, one hand-off per loop for them all.
  // Returns once each lane has taken them, or as soon as ctx ends, skipping the lanes not
  // served yet; each lane's worker then pushes them, in order, into its loop's subscriptions'
  // queues at once (a queue that cannot take them overflows), unless ctx has ended by then. A
  // delivery waits only for a lane that is full, while its loop is busy. Must run on a strand
  // or a single-threaded executor: its waits race against ctx through cancellation slots.
  boost::asio::awaitable<void> deliver(Context::Ptr ctx, RelayRun run);

  // Closes the relay for good: every registered subscription's queue is closed (its
  // reader finds it closed) and later registrations fail.
  void close();
  bool isClosed() const;
  // How many subscriptions are registered: what shows that a closed one has left.
  std::size_t subscriptionCount() const;

 private:
  friend class Subscription;
  // One loop's share of the deliveries: notifications queue up here (a few at most) and a
  // worker on that loop offers each, in order, to the loop's socket queues.
  struct Group;
  using GroupPtr = std::shared_ptr<const Group>;
  struct LaneItem {
    RelayRun run;
    GroupPtr group;
    Context::Ptr ctx;
  };
  using Lane = Mailbox<LaneItem>;
  struct Entry {
    Subscription::QueuePtr queue;
    boost::asio::any_io_executor loop;
  };
  // The queues of one loop, in registration order, and the loop's lane.
  struct Group {
    boost::asio::any_io_executor loop;
    Lane::Ptr lane;
    std::vector<Subscription::QueuePtr> queues;
  };
  using Snapshot = std::shared_ptr<const std::vector<GroupPtr>>;

  Snapshot snapshot();
  void unregister(std::uint32_t id, const Subscription::QueuePtr& queue);
  static boost::asio::awaitable<void> runLane(Lane::Ptr lane);
  static void offerEach(const Group& group, const Context::Ptr& ctx, const RelayRun& run);

  const EmptyHook onEmpty_;
  mutable std::mutex mutex_;  // held for map steps only, never across a wait
  bool closed_ = false;
  std::uint32_t nextId_ = 0;
  std::map<std::uint32_t, Entry> subscriptions_;
  Snapshot snapshot_;  // reused by deliveries until the set changes; null when stale
  std::vector<std::pair<boost::asio::any_io_executor, Lane::Ptr>> lanes_;  // one per loop, for good
};

}  // namespace tolvane
