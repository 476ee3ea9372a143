// Relay registration, delivery and close.
#include "fanout/relay.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Subscription::Subscription(BcastRelay relay, QueuePtr queue, std::uint32_t id)
    : relay_(std::move(relay)), queue_(std::move(queue)), id_(id) {}

// A subscription dropped without close() must not stay registered: every later delivery of
// the channel would still push into its queue.
Subscription::~Subscription() { close(); }

MailboxResult Subscription::tryReceive(RelayMessage& out) {
  if (!run_) {
    MailboxResult got = queue_->tryPop(run_);
    if (got != MailboxResult::done) return got;
    next_ = 0;
  }
  out = (*run_)[next_++];
  if (next_ == run_->size()) run_.reset();
  return MailboxResult::done;
}

void Subscription::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  queue_->close();
  relay_->unregister(id_, queue_);
}

Result<std::shared_ptr<Subscription>> Relay::subscribe(QueueBounds bounds, asio::any_io_executor loop) {
  assert(loop && "a subscription is served on its reader's loop");
  auto queue = std::make_shared<SocketQueue>(bounds);
  std::uint32_t id;
  Lane::Ptr newLane;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return makeError("relay closed");
    // After 2^32 registrations the counter wraps; an id still in use is skipped.
    while (subscriptions_.count(nextId_) != 0) ++nextId_;
    id = nextId_++;
    if (std::none_of(lanes_.begin(), lanes_.end(), [&](const auto& l) { return l.first == loop; })) {
      newLane = Lane::create(kLaneDepth);
      lanes_.emplace_back(loop, newLane);
    }
    subscriptions_.emplace(id, Entry{queue, loop});
    snapshot_.reset();
  }
  // The worker holds only its lane, never the relay; closing the lane ends it. It runs on the
  // loop itself, which never runs two of its handlers at once (see subscribe): a strand of it
  // would only add a hand-off per wake-up.
  if (newLane) asio::co_spawn(loop, runLane(std::move(newLane)), asio::detached);
  return std::make_shared<Subscription>(shared_from_this(), std::move(queue), id);
}

void Relay::unregister(std::uint32_t id, const Subscription::QueuePtr& queue) {
  {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second.queue != queue) return;  // already gone with a closed relay
    subscriptions_.erase(it);
    snapshot_.reset();
    if (!subscriptions_.empty()) return;
  }
  // Outside the lock: the hook takes the pool's side, which may take this lock in turn.
  if (onEmpty_) onEmpty_(shared_from_this());
}

void Relay::close() {
  std::map<std::uint32_t, Entry> subscriptions;
  std::vector<std::pair<asio::any_io_executor, Lane::Ptr>> lanes;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    subscriptions.swap(subscriptions_);
    lanes.swap(lanes_);
    snapshot_.reset();
  }
  for (auto& [loop, lane] : lanes) lane->close();
  for (auto& [id, entry] : subscriptions) entry.queue->close();
  if (onEmpty_) onEmpty_(shared_from_this());
}

bool Relay::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// A relay dropped without close() ends its lanes' workers.
Relay::~Relay() {
  for (auto& [loop, lane] : lanes_) lane->close();
}

std::size_t Relay::subscriptionCount() const {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

// O(n) to rebuild after a change (times the few loops); O(1) while the set stays as it is.
Relay::Snapshot Relay::snapshot() {
  std::lock_guard lock(mutex_);
  if (!snapshot_) {
    std::vector<Group> groups;
    for (const auto& item : subscriptions_) {
      const auto& entry = item.second;  // not a structured binding: clang 14 cannot capture one
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.loop == entry.loop; });
      if (it == groups.end()) {
        Lane::Ptr lane;
        for (const auto& [loop, l] : lanes_) {
          if (loop == entry.loop) lane = l;
        }
        it = groups.insert(groups.end(), Group{entry.loop, std::move(lane), {}});
      }
      it->queues.push_back(entry.queue);
    }
    auto shared = std::make_shared<std::vector<GroupPtr>>();
    for (Group& g : groups) shared->push_back(std::make_shared<const Group>(std::move(g)));
    snapshot_ = std::move(shared);
  }
  return snapshot_;
}

// Pushes run into each of the group's queues in turn, never waiting: a queue the run does not
// fit into overflows (and wakes its reader, whose session drops the socket), a closed one is
// skipped. O(queues); the run's bytes are counted once, not per queue.
void Relay::offerEach(const Group& group, const Context::Ptr& ctx, const RelayRun& run) {
  if (ctx->done()) return;
  const std::size_t bytes = runBytes(*run);
  for (const Subscription::QueuePtr& queue : group.queues) queue->tryPush(run, bytes);
}

// A loop's worker: takes the lane's runs in order and offers them to the loop's queues, joined
// into one run with every run the lane already holds for the same queues (the same snapshot and
// context), at most kRunLength notifications. A run of another snapshot starts the next run. A
// run that is offered as it came is shared, not copied; a joined one is allocated once per
// loop, so the reference counts taken for this loop's sockets stay on this loop's core. After
// each run the worker lets the loop's other handlers (the sockets' writes) run before it takes
// the next: it never waits on them, so it must not run ahead of them for as long as runs come.
asio::awaitable<void> Relay::runLane(Lane::Ptr lane) {
  std::optional<LaneItem> carried;  // popped while filling the last run, but not of it
  for (;;) {
    LaneItem first;
    if (carried) {
      first = std::move(*carried);
      carried.reset();
    } else if (lane->tryPop(first) != MailboxResult::done) {
      auto [ec, next] = co_await lane->asyncPop(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // the relay closed the lane
      first = std::move(next);
    }
    RelayRun run = std::move(first.run);
    std::shared_ptr<std::vector<RelayMessage>> joined;  // made when a second run joins the first
    auto length = [&] { return joined ? joined->size() : run->size(); };
    while (length() < kRunLength) {
      LaneItem more;
      if (lane->tryPop(more) != MailboxResult::done) break;
      if (more.group != first.group || more.ctx != first.ctx || length() + more.run->size() > kRunLength) {
        carried = std::move(more);
        break;
      }
      if (!joined) {
        joined = std::make_shared<std::vector<RelayMessage>>();
        joined->reserve(kRunLength);
        joined->insert(joined->end(), run->begin(), run->end());
      }
      joined->insert(joined->end(), more.run->begin(), more.run->end());
    }
    if (joined) run = std::move(joined);
    offerEach(*first.group, first.ctx, run);
    run.reset();
    first = LaneItem();
    if (carried || lane->size() > 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<void> Relay::deliver(Context::Ptr ctx, RelayRun run) {
  if (run->empty()) co_return;
  Snapshot groups = snapshot();
  for (const GroupPtr& group : *groups) {
    if (ctx->done()) co_return;
    LaneItem item{run, group, ctx};
    if (group->lane->tryPush(item) != MailboxResult::wouldWait) continue;
    auto winner = co_await (group->lane->asyncPush(std::move(item), asio::as_tuple(asio::use_awaitable)) ||
                            ctx->asyncWait(asio::as_tuple(asio::use_awaitable)));
    if (winner.index() == 1) co_return;
  }
}

}  // namespace tolvane
