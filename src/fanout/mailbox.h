// Mailbox: a small bounded asynchronous queue; push awaits room, pop awaits an item, close wakes both.
//
// Thread-safe: any number of pushers and poppers on any threads; one mutex guards
// the state and is never held while a handler runs. Every completion is posted to
// the waiter's associated executor (never run inline), and keeps that executor's
// work count until it has run. A waiting push or pop can be cancelled through its
// per-operation cancellation slot, so it composes with the awaitable operators
// (`mb->asyncPop(...) || ctx->asyncWait(...)`); like any cancellation slot, such a
// waiter must run on a strand or a single-threaded executor.
//
// Order: items leave in the order in which they entered; waiting pushers and
// poppers are served first come, first served.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace tolvane {

enum class MailboxErrc { closed = 1 };

const boost::system::error_category& mailboxCategory();
inline boost::system::error_code make_error_code(MailboxErrc e) { return {static_cast<int>(e), mailboxCategory()}; }

}  // namespace tolvane

template <>
struct boost::system::is_error_code_enum<tolvane::MailboxErrc> : std::true_type {};

namespace tolvane {

// What a non-waiting push or pop did.
enum class MailboxResult { done, wouldWait, closed };

// A reader's standing wake-up call, registered with Mailbox::watch: called once, on the thread
// of the push or close that fires it and after the mailbox's lock is released, so it must be
// thread-safe and cheap (typically a post to the reader's strand). Costs no allocation per wait.
class MailboxWatcher {
 public:
  virtual void mailboxReady() = 0;
  // The wake of a push that brought an item (a close or an overflow calls mailboxReady), on the
  // pusher's thread with no lock of the queue held. A reader that runs on that very thread may
  // take the item here and then, rather than posting to itself.
  virtual void mailboxPushed() { mailboxReady(); }

 protected:
  ~MailboxWatcher() = default;
};

template <class T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
  struct PrivateTag {};

 public:
  using Ptr = std::shared_ptr<Mailbox>;

  // A mailbox holding at most `capacity` items; 0 makes every push wait for a pop.
  static Ptr create(std::size_t capacity = 1) { return std::make_shared<Mailbox>(PrivateTag{}, capacity); }
  Mailbox(PrivateTag, std::size_t capacity) : slots_(capacity) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Pushes without waiting. The value is moved from only when the result is done.
  MailboxResult tryPush(T& value) {
    Wake wake;
    MailboxResult r;
    {
      std::lock_guard lock(mutex_);
      r = pushLocked(value, wake);
    }
    wake.run(value);
    return r;
  }

  // Pops without waiting into out; out is untouched unless the result is done.
  MailboxResult tryPop(T& out) {
    std::shared_ptr<PushWaiter> refill;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return MailboxResult::closed;
      if (!takeLocked(out, refill)) return MailboxResult::wouldWait;
    }
    if (refill) refill->complete({});
    return MailboxResult::done;
  }

  // Completes with no error once the value is in the mailbox (or handed to a
  // waiting pop); with MailboxErrc::closed when the mailbox is or gets closed; with
  // operation_aborted when cancelled. On an error the value is dropped.
  template <class Token>
  auto asyncPush(T value, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = this->shared_from_this()](auto handler, T v) {
          self->startPush(std::make_shared<PushOp<decltype(handler)>>(std::move(handler), std::move(v)));
        },
        token, std::move(value));
  }

  // Completes with the oldest item; with MailboxErrc::closed (and an empty T)
  // when the mailbox is or gets closed; with operation_aborted when cancelled.
  // Beware `asyncPop(...) || other`: when the other side wins in the same turn in
  // which the pop was served, the operator drops the popped item with the pop's
  // result. Wait with watch instead and then tryPop, which loses nothing.
  template <class Token>
  auto asyncPop(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, T)>(
        [self = this->shared_from_this()](auto handler) {
          self->startPop(std::make_shared<PopOp<decltype(handler)>>(std::move(handler)));
        },
        token);
  }

  // Registers watcher for the next item: false (nothing registered) when an item can be
  // popped now or the mailbox is closed; true when the push that brings the next item, or
  // close(), will call it once. A later watch replaces an earlier one; the mailbox keeps
  // only a weak reference, so a reader that is gone is skipped.
  bool watch(std::weak_ptr<MailboxWatcher> watcher) {
    std::lock_guard lock(mutex_);
    if (closed_ || count_ > 0 || !pushWaiters_.empty()) return false;
    watcher_ = std::move(watcher);
    return true;
  }

  // Closes the mailbox once: items still queued are dropped, every waiting push and
  // pop completes with MailboxErrc::closed, and so does every later one; a registered
  // watcher is called.
  void close() {
    std::list<std::shared_ptr<PushWaiter>> pushers;
    std::list<std::shared_ptr<PopWaiter>> poppers;
    std::weak_ptr<MailboxWatcher> watcher;
    std::vector<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      watcher.swap(watcher_);
      pushers.swap(pushWaiters_);
      poppers.swap(popWaiters_);
      dropped.reserve(count_);
      for (; count_ > 0; --count_) dropped.push_back(popSlotLocked());
    }
    for (auto& p : pushers) p->complete(MailboxErrc::closed);
    for (auto& p : poppers) p->complete(MailboxErrc::closed, T());
    if (auto w = watcher.lock()) w->mailboxReady();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  struct PushWaiter {
    explicit PushWaiter(T v) : value(std::move(v)) {}
    virtual ~PushWaiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    T value;
  };
  struct PopWaiter {
    virtual ~PopWaiter() = default;
    virtual void complete(boost::system::error_code ec, T value) = 0;
  };

  // A waiting operation keeps its handler's executor busy (outstanding work), so
  // io_context::run does not return under a pending operation.
  template <class Handler>
  struct Completion {
    explicit Completion(Handler h)
        : handler(std::move(h)),
          work(boost::asio::make_work_guard(
              boost::asio::get_associated_executor(handler, boost::asio::system_executor()))) {}

    // Posts the handler to its executor, clearing its cancellation slot there first
    // (a slot may only be touched on the waiter's executor). Called once.
    template <class... Args>
    void post(Args&&... args) {
      auto ex = work.get_executor();
      boost::asio::post(ex, [h = std::move(handler), w = std::move(work), ... a = std::forward<Args>(args)]() mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(a)...);
        w.reset();
      });
    }

    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler, boost::asio::system_executor>> work;
  };

  template <class Handler>
  struct PushOp final : PushWaiter {
    PushOp(Handler h, T v) : PushWaiter(std::move(v)), done(std::move(h)) {}
    void complete(boost::system::error_code ec) override { done.post(ec); }
    Completion<Handler> done;
  };
  template <class Handler>
  struct PopOp final : PopWaiter {
    explicit PopOp(Handler h) : done(std::move(h)) {}
    void complete(boost::system::error_code ec, T value) override { done.post(ec, std::move(value)); }
    Completion<Handler> done;
  };

  // The waiters a push wakes, completed after the lock is released.
  struct Wake {
    std::shared_ptr<PopWaiter> taker;       // receives the pushed value itself
    std::weak_ptr<MailboxWatcher> watcher;  // waits for an item to appear
    void run(T& value) {
      if (taker) taker->complete({}, std::move(value));
      if (auto w = watcher.lock()) w->mailboxReady();
    }
  };

  // Invariants: a pop or a watcher waits only while nothing is queued and no push
  // waits; a push waits only while the ring is full and no pop waits.
  MailboxResult pushLocked(T& value, Wake& wake) {
    if (closed_) return MailboxResult::closed;
    if (!popWaiters_.empty()) {
      wake.taker = std::move(popWaiters_.front());
      popWaiters_.pop_front();
      return MailboxResult::done;  // the value is handed over outside the lock
    }
    if (count_ == slots_.size()) return MailboxResult::wouldWait;
    slots_[(head_ + count_) % slots_.size()] = std::move(value);
    ++count_;
    wake.watcher.swap(watcher_);
    return MailboxResult::done;
  }

  T popSlotLocked() {
    T out = std::move(slots_[head_]);
    slots_[head_] = T();  // drop the moved-from state now, not at the next overwrite
    head_ = (head_ + 1) % slots_.size();
    return out;
  }

  // Takes the oldest item, or the value of the oldest waiting push when nothing
  // is queued (capacity 0). A waiting push whose value moved in is returned in
  // refill, to be completed after the lock is released.
  bool takeLocked(T& out, std::shared_ptr<PushWaiter>& refill) {
    if (count_ > 0) {
      out = popSlotLocked();
      --count_;
      if (!pushWaiters_.empty()) {
        refill = std::move(pushWaiters_.front());
        pushWaiters_.pop_front();
        slots_[(head_ + count_) % slots_.size()] = std::move(refill->value);
        ++count_;
      }
      return true;
    }
    if (pushWaiters_.empty()) return false;
    refill = std::move(pushWaiters_.front());
    pushWaiters_.pop_front();
    out = std::move(refill->value);
    return true;
  }

  // The initiations below run on the waiter's executor, so assigning its slot is not raced.
  template <class Handler>
  void startPush(std::shared_ptr<PushOp<Handler>> op) {
    Wake wake;
    MailboxResult r;
    {
      std::lock_guard lock(mutex_);
      r = pushLocked(op->value, wake);
      if (r == MailboxResult::wouldWait) {
        pushWaiters_.push_back(op);
        if (slots_.empty()) wake.watcher.swap(watcher_);  // capacity 0: a waiting push is an item
        connectSlot(op->done.handler, [self = this->shared_from_this(), weak = std::weak_ptr<PushWaiter>(op)] {
          if (auto w = self->unlinkWaiter(self->pushWaiters_, weak)) w->complete(boost::asio::error::operation_aborted);
        });
      }
    }
    wake.run(op->value);
    if (r == MailboxResult::wouldWait) return;
    op->complete(r == MailboxResult::done ? boost::system::error_code() : make_error_code(MailboxErrc::closed));
  }

  template <class Handler>
  void startPop(std::shared_ptr<PopOp<Handler>> op) {
    T out{};
    std::shared_ptr<PushWaiter> refill;
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      closed = closed_;
      if (!closed && !takeLocked(out, refill)) {
        popWaiters_.push_back(op);
        connectSlot(op->done.handler, [self = this->shared_from_this(), weak = std::weak_ptr<PopWaiter>(op)] {
          if (auto w = self->unlinkWaiter(self->popWaiters_, weak))
            w->complete(boost::asio::error::operation_aborted, T());
        });
        return;
      }
    }
    if (refill) refill->complete({});
    op->complete(closed ? make_error_code(MailboxErrc::closed) : boost::system::error_code(), std::move(out));
  }

  template <class Handler, class Fn>
  static void connectSlot(Handler& handler, Fn fn) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([fn = std::move(fn)](boost::asio::cancellation_type) { fn(); });
  }

  // Removes a waiter that is still queued and returns it; a waiter served or
  // closed first has already left the queue, and nothing is returned.
  template <class Waiter>
  std::shared_ptr<Waiter> unlinkWaiter(std::list<std::shared_ptr<Waiter>>& queue, const std::weak_ptr<Waiter>& weak) {
    auto target = weak.lock();
    if (!target) return nullptr;
    std::lock_guard lock(mutex_);
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (*it != target) continue;
      queue.erase(it);
      return target;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<T> slots_;  // ring of `capacity` slots: count_ items from head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::list<std::shared_ptr<PushWaiter>> pushWaiters_;
  std::list<std::shared_ptr<PopWaiter>> popWaiters_;
  std::weak_ptr<MailboxWatcher> watcher_;
};

}  // namespace tolvane
