// SocketQueue: one socket's own bounded queue of notification runs; the relay pushes without ever waiting.
//
// The relay's lane pushes each run into every socket queue of its loop and moves on at once: a
// push that would take a queue past its bounds (in notifications or in payload bytes) overflows
// it instead. An overflowed queue drops what it held, closes, and wakes its reader, which
// finds it closed and overflowed and drops its socket. So a socket that does not read costs its
// channel nothing but the memory of its queue, and that is bounded.
//
// The queue holds references to runs that are shared with the other sockets of its loop (and
// their notifications with every socket of the channel), never copies. Its storage grows with
// what it holds and, past a few runs, is given back once it has drained.
//
// Thread-safe: the pusher (the lane, on the reader's loop), the reader and closers on any thread.
// One mutex guards the state; it is never held while the reader is woken.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "db/notification.h"
#include "fanout/mailbox.h"

namespace tolvane {

// One notification as every subscription of a delivery shares it: allocated once per
// delivery, so a fan-out to N sockets costs N reference counts, never N copies.
using RelayMessage = std::shared_ptr<const Notification>;
// Consecutive notifications handed to a socket queue in one push: a lane gives each of its
// sockets the run it holds at once, so a socket takes (and writes) them in one step. Shared
// by every queue of the loop, never copied per socket.
using RelayRun = std::shared_ptr<const std::vector<RelayMessage>>;

// How far a socket may fall behind its channel before it is dropped.
struct QueueBounds {
  std::size_t notifications = 4096;  // notifications queued, not yet taken by the socket's writer
  std::size_t bytes = 1 << 20;       // the payload bytes of those notifications
};

// The payload bytes of a run, as a queue counts them.
std::size_t runBytes(const std::vector<RelayMessage>& run);

class SocketQueue {
 public:
  // What a push did.
  enum class Push { done, closed, overflowed };

  explicit SocketQueue(QueueBounds bounds) : bounds_(bounds) {}
  SocketQueue(const SocketQueue&) = delete;
  SocketQueue& operator=(const SocketQueue&) = delete;

  // Queues the run (bytes is runBytes of it) without waiting. overflowed when it would not fit
  // within the bounds: the queue is then overflowed and closed, and its reader woken. closed
  // when the queue was closed already.
  Push tryPush(const RelayRun& run, std::size_t bytes);

  // Takes the oldest run without waiting; out is untouched unless the result is done. closed
  // once the queue is closed (overflowed or not); a run queued then has been dropped.
  MailboxResult tryPop(RelayRun& out);

  // Makes reader the queue's reader, woken once by the push that brings the next run (false, and
  // nothing armed, when a run can be taken now or the queue is closed), and by an overflow or
  // close whenever it comes. A push wakes it through mailboxPushed, on the pusher's thread; an
  // overflow or close through mailboxReady. The queue keeps a weak reference; a later watch
  // replaces it.
  bool watch(std::weak_ptr<MailboxWatcher> reader);

  // Closes the queue once: what it holds is dropped, later pushes and pops find it closed, its
  // reader is woken.
  void close() { shut(false); }

  // Whether the queue was closed because a push overflowed it. Cheap: no lock.
  bool overflowed() const { return overflowed_.load(std::memory_order_acquire); }
  bool closed() const;
  // Notifications and payload bytes queued now.
  std::size_t notifications() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    RelayRun run;
    std::size_t bytes = 0;  // runBytes of it
  };
  void shut(bool overflow);
  Entry& slot(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  void grow();

  const QueueBounds bounds_;
  mutable std::mutex mutex_;
  std::vector<Entry> ring_;  // a power of two in size (or empty); count_ runs from head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t notifications_ = 0;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool armed_ = false;  // the reader waits for the next run
  std::weak_ptr<MailboxWatcher> reader_;
  std::atomic<bool> overflowed_{false};
};

}  // namespace tolvane
