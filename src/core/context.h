// Cancellable contexts: a tree in which cancelling a node ends it and every node below it.
//
// A context can be waited on with Asio
// (`co_await ctx->asyncWait(asio::use_awaitable)`), which composes with other
// operations through the awaitable operators (`ctx->asyncWait(...) || timer.async_wait(...)`).
// cancel() may be called from any thread; waiters complete on their own executors.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace tolvane {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using Callback = std::function<void()>;

  // The error text of an ended context.
  static constexpr std::string_view kCanceled = "context canceled";

  // An empty root context, which never ends by itself.
  static Ptr background();
  // A child that ends when cancel() is called on it or when its parent ends.
  static Ptr withCancel(const Ptr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its children; only the first call has an effect.
  void cancel();
  bool done() const { return done_.load(std::memory_order_acquire); }

  // Runs fn once when the context ends (at once, on this thread, when it already has).
  // fn runs on the thread that cancels; it must be short and must not block.
  // Returns an id for removeCallback; 0 when fn has already run.
  std::uint64_t onDone(Callback fn);
  void removeCallback(std::uint64_t id);

  // Completes with no error when the context ends, or with operation_aborted
  // when the wait is cancelled through its cancellation slot. The completion
  // runs on the handler's associated executor.
  template <class Token>
  auto asyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          using Handler = decltype(handler);
          self->startWait(std::make_shared<WaitOpT<Handler>>(std::move(handler)));
        },
        token);
  }

 private:
  struct PrivateTag {};

 public:
  Context(PrivateTag, Ptr parent);

 private:
  // One pending asyncWait, completed exactly once: by the end of the context or
  // by its cancellation slot, whichever takes it first.
  struct WaitOp {
    virtual ~WaitOp() = default;
    bool take() { return !taken.exchange(true, std::memory_order_acq_rel); }
    // Posts the handler to its own executor; called once, after take() succeeded.
    virtual void complete(boost::system::error_code ec) = 0;
    // Connects the handler's cancellation slot, if it has one, to fn.
    virtual void onSlotCancel(std::function<void()> fn) = 0;
    std::atomic<bool> taken{false};
    std::uint64_t callbackId = 0;
  };

  template <class Handler>
  struct WaitOpT final : WaitOp {
    explicit WaitOpT(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        // Clearing the slot must happen on the waiter's executor, as any slot operation.
        boost::asio::post(ex, [h = std::move(handler), ec]() mutable {
          auto s = boost::asio::get_associated_cancellation_slot(h);
          if (s.is_connected()) s.clear();
          std::move(h)(ec);
        });
        return;
      }
      boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
    }
    void onSlotCancel(std::function<void()> fn) override {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.assign([fn = std::move(fn)](boost::asio::cancellation_type) { fn(); });
    }
    Handler handler;
  };

  void startWait(std::shared_ptr<WaitOp> op);

  Ptr parent_;
  std::uint64_t parentCallback_ = 0;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Callback> callbacks_;
};

}  // namespace tolvane
