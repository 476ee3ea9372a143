// A socket's bounded queue: pushes that never wait, the overflow that drops the socket, and the reader's wake-up.
#include "fanout/socket_queue.h"

#include <utility>

namespace tolvane {

namespace {

// A queue that has drained keeps storage up to this many runs, so a socket that falls a little
// behind now and then does not allocate each time; a larger ring is given back.
constexpr std::size_t kKeptRing = 8;

}  // namespace

std::size_t runBytes(const std::vector<RelayMessage>& run) {
  std::size_t n = 0;
  for (const RelayMessage& m : run) n += m->payload->size();
  return n;
}

// O(1), amortised: the ring doubles when full. An empty queue takes any run, however large: the
// bounds are on how far a socket is behind, and it is not behind at all.
SocketQueue::Push SocketQueue::tryPush(const RelayRun& run, std::size_t bytes) {
  std::weak_ptr<MailboxWatcher> wake;
  bool fits;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::closed;
    fits = count_ == 0 || (notifications_ + run->size() <= bounds_.notifications && bytes_ + bytes <= bounds_.bytes);
    if (fits) {
      if (count_ == ring_.size()) grow();
      slot(count_++) = Entry{run, bytes};
      notifications_ += run->size();
      bytes_ += bytes;
      if (armed_) wake = reader_;
      armed_ = false;
    }
  }
  if (!fits) {
    shut(true);
    return Push::overflowed;
  }
  // The reader is held here until its wake returns: one that serves itself on this thread may
  // close and let go of its socket inside the call.
  if (auto reader = wake.lock()) reader->mailboxPushed();
  return Push::done;
}

void SocketQueue::grow() {
  std::vector<Entry> bigger(ring_.empty() ? 2 : ring_.size() * 2);
  for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slot(i));
  ring_.swap(bigger);
  head_ = 0;
}

MailboxResult SocketQueue::tryPop(RelayRun& out) {
  std::vector<Entry> freed;  // a large ring, let go of outside the lock
  {
    std::lock_guard lock(mutex_);
    if (closed_) return MailboxResult::closed;
    if (count_ == 0) return MailboxResult::wouldWait;
    Entry& oldest = slot(0);
    out = std::move(oldest.run);
    bytes_ -= oldest.bytes;
    notifications_ -= out->size();
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    if (count_ == 0 && ring_.size() > kKeptRing) {
      freed.swap(ring_);
      head_ = 0;
    }
  }
  return MailboxResult::done;
}

bool SocketQueue::watch(std::weak_ptr<MailboxWatcher> reader) {
  std::lock_guard lock(mutex_);
  reader_ = std::move(reader);
  armed_ = !closed_ && count_ == 0;
  return armed_;
}

void SocketQueue::shut(bool overflow) {
  std::vector<Entry> dropped;  // destroyed after the lock is released
  std::weak_ptr<MailboxWatcher> reader;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (overflow) overflowed_.store(true, std::memory_order_release);
    dropped.swap(ring_);
    head_ = count_ = notifications_ = bytes_ = 0;
    armed_ = false;
    reader = reader_;
  }
  if (auto r = reader.lock()) r->mailboxReady();
}

bool SocketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SocketQueue::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::size_t SocketQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tolvane
