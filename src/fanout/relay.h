// Relay: one per channel; offers each notification to every registered relay listener.
//
// Each relay listener owns a small mailbox. A delivery takes a snapshot of the
// registered mailboxes under a short lock, then pushes into each one, waiting for
// room raced against its context; it holds no lock while it waits. Closing a
// listener closes its mailbox, which fails a push waiting on it at once, so a
// delivery never waits on a socket that has gone and a close never waits on a
// delivery. The relay keeps only mailboxes, never a socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/result.h"
#include "db/notification.h"
#include "fanout/mailbox.h"

namespace tolvane {

// One notification as every listener of a delivery shares it: allocated once per
// delivery, so a fan-out to N sockets costs N reference counts, never N copies.
using RelayMessage = std::shared_ptr<const Notification>;
using RelayQueue = Mailbox<RelayMessage>;

class Relay;
using BcastRelay = std::shared_ptr<Relay>;

// One registration with a relay, made for one socket. Its one reader takes the
// notifications with asyncReceive; close() (or the destructor) ends it once.
class RelayListener {
 public:
  RelayListener(BcastRelay relay, RelayQueue::Ptr queue, std::uint32_t id);
  ~RelayListener();
  RelayListener(const RelayListener&) = delete;
  RelayListener& operator=(const RelayListener&) = delete;

  std::uint32_t id() const { return id_; }

  // Completes with the next notification, or with MailboxErrc::closed once the
  // listener or its relay has been closed. Signature void(error_code, RelayMessage).
  template <class Token>
  auto asyncReceive(Token&& token) {
    return queue_->asyncPop(std::forward<Token>(token));
  }
  // Completes when a notification is ready for tryReceive (taking nothing), or with
  // MailboxErrc::closed; the form to race against a timer or a context, since a
  // raced asyncReceive can lose the notification it was served.
  template <class Token>
  auto asyncWaitReady(Token&& token) {
    return queue_->asyncWaitReady(std::forward<Token>(token));
  }
  MailboxResult tryReceive(RelayMessage& out) { return queue_->tryPop(out); }
  const RelayQueue::Ptr& queue() const { return queue_; }

  // Closes the queue (a queued notification is dropped, a waiting reader wakes and
  // finds it closed, a delivery waiting on it moves on) and leaves the relay.
  // Only the first call has an effect; thread-safe.
  void close();

 private:
  BcastRelay relay_;
  RelayQueue::Ptr queue_;
  std::uint32_t id_;
  std::atomic<bool> closed_{false};
};

class Relay : public std::enable_shared_from_this<Relay> {
  struct PrivateTag {};

 public:
  static BcastRelay create() { return std::make_shared<Relay>(PrivateTag{}); }
  explicit Relay(PrivateTag) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Registers a listener whose queue holds `capacity` notifications. Ids are
  // 0, 1, 2, ... in registration order (32-bit, wrapping, skipping ids in use).
  // Fails once the relay has been closed.
  Result<std::shared_ptr<RelayListener>> registerListener(std::size_t capacity);

  // Offers msg to every listener registered when the delivery starts; returns
  // once each has taken it into its queue (or was closed meanwhile), or as soon
  // as ctx ends, skipping the listeners not served yet. Must run on a strand or
  // a single-threaded executor: its waits race against ctx through cancellation
  // slots.
  boost::asio::awaitable<void> deliver(Context::Ptr ctx, RelayMessage msg);
  boost::asio::awaitable<void> deliver(Context::Ptr ctx, Notification n);

  // Closes the relay for good: every registered listener's queue is closed (its
  // reader finds it closed) and later registrations fail.
  void close();
  bool closed() const;
  std::size_t listenerCount() const;

 private:
  friend class RelayListener;
  using Snapshot = std::shared_ptr<const std::vector<RelayQueue::Ptr>>;

  Snapshot snapshot();
  void unregister(std::uint32_t id, const RelayQueue::Ptr& queue);

  mutable std::mutex mutex_;  // held for map steps only, never across a wait
  bool closed_ = false;
  std::uint32_t nextId_ = 0;
  std::map<std::uint32_t, RelayQueue::Ptr> listeners_;
  Snapshot snapshot_;  // reused by deliveries until the set changes; null when stale
};

}  // namespace tolvane
