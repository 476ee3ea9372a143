// Relay registration, delivery and close.
#include "fanout/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

RelayListener::RelayListener(BcastRelay relay, RelayQueue::Ptr queue, std::uint32_t id)
    : relay_(std::move(relay)), queue_(std::move(queue)), id_(id) {}

// A listener dropped without close() must not stay registered: its full queue
// would hold up every later delivery of the channel.
RelayListener::~RelayListener() { close(); }

void RelayListener::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  queue_->close();
  relay_->unregister(id_, queue_);
}

Result<std::shared_ptr<RelayListener>> Relay::registerListener(std::size_t capacity) {
  auto queue = RelayQueue::create(capacity);
  std::uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return makeError("relay closed");
    // After 2^32 registrations the counter wraps; an id still in use is skipped.
    while (listeners_.count(nextId_) != 0) ++nextId_;
    id = nextId_++;
    listeners_.emplace(id, queue);
    snapshot_.reset();
  }
  return std::make_shared<RelayListener>(shared_from_this(), std::move(queue), id);
}

void Relay::unregister(std::uint32_t id, const RelayQueue::Ptr& queue) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second != queue) return;  // already gone with a closed relay
  listeners_.erase(it);
  snapshot_.reset();
}

void Relay::close() {
  std::map<std::uint32_t, RelayQueue::Ptr> listeners;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    listeners.swap(listeners_);
    snapshot_.reset();
  }
  for (auto& [id, queue] : listeners) queue->close();
}

bool Relay::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Relay::listenerCount() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

// O(n) to rebuild after a change; O(1) while the set stays as it is.
Relay::Snapshot Relay::snapshot() {
  std::lock_guard lock(mutex_);
  if (!snapshot_) {
    auto queues = std::make_shared<std::vector<RelayQueue::Ptr>>();
    queues->reserve(listeners_.size());
    for (const auto& [id, queue] : listeners_) queues->push_back(queue);
    snapshot_ = std::move(queues);
  }
  return snapshot_;
}

asio::awaitable<void> Relay::deliver(Context::Ptr ctx, Notification n) {
  co_await deliver(std::move(ctx), std::make_shared<const Notification>(std::move(n)));
}

asio::awaitable<void> Relay::deliver(Context::Ptr ctx, RelayMessage msg) {
  Snapshot queues = snapshot();
  for (const RelayQueue::Ptr& queue : *queues) {
    if (ctx->done()) co_return;
    RelayMessage copy = msg;
    // Fast path: room in the queue, or a closed queue to skip, without suspending.
    if (queue->tryPush(copy) != MailboxResult::wouldWait) continue;
    auto winner = co_await (queue->asyncPush(std::move(copy), asio::as_tuple(asio::use_awaitable)) ||
                            ctx->asyncWait(asio::as_tuple(asio::use_awaitable)));
    // A push that failed because the listener closed meanwhile just moves on.
    if (winner.index() == 1) co_return;
  }
}

}  // namespace tolvane
