// Cancellation fan-out of contexts and the Asio wait on one.
#include "core/context.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <vector>

namespace tolvane {

namespace asio = boost::asio;
using boost::system::error_code;

// One pending asyncWait: completed exactly once, by the end of the context or by
// its cancellation slot, whichever takes it first.
struct Context::WaitOp {
  asio::any_completion_handler<void(error_code)> handler;
  std::atomic<bool> taken{false};
  std::uint64_t callbackId = 0;

  bool take() { return !taken.exchange(true, std::memory_order_acq_rel); }

  static void complete(const std::shared_ptr<WaitOp>& op, error_code ec) {
    auto ex = asio::prefer(asio::get_associated_executor(op->handler, asio::system_executor()),
                           asio::execution::blocking.never);
    ex.execute([op, ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(op->handler);
      if (slot.is_connected()) slot.clear();
      auto h = std::move(op->handler);
      std::move(h)(ec);
    });
  }
};

Context::Context(PrivateTag, Ptr parent, std::string key, std::any value)
    : parent_(std::move(parent)), key_(std::move(key)), value_(std::move(value)) {}

Context::Ptr Context::background() { return std::make_shared<Context>(PrivateTag{}, nullptr, std::string(), std::any()); }

Context::Ptr Context::withCancel(const Ptr& parent) { return withValue(parent, std::string(), std::any()); }

Context::Ptr Context::withValue(const Ptr& parent, std::string key, std::any value) {
  auto child = std::make_shared<Context>(PrivateTag{}, parent, std::move(key), std::move(value));
  std::weak_ptr<Context> weak = child;
  child->parentCallback_ = parent->onDone([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return child;
}

Context::~Context() {
  if (parent_ && parentCallback_ != 0) parent_->removeCallback(parentCallback_);
}

void Context::cancel() {
  std::map<std::uint64_t, Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

std::uint64_t Context::onDone(Callback fn) {
  {
    std::lock_guard lock(mutex_);
    if (!done_.load(std::memory_order_relaxed)) {
      std::uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

const std::any* Context::findValue(std::string_view key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (!c->key_.empty() && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

void Context::startWait(asio::any_completion_handler<void(error_code)> handler) {
  auto op = std::make_shared<WaitOp>();
  op->handler = std::move(handler);
  op->callbackId = onDone([op] {
    if (op->take()) WaitOp::complete(op, error_code());
  });
  if (op->taken.load(std::memory_order_acquire)) return;
  auto slot = asio::get_associated_cancellation_slot(op->handler);
  if (!slot.is_connected()) return;
  std::weak_ptr<Context> weakSelf = weak_from_this();
  // Emitted on the waiter's own executor (a strand), by whatever raced this wait.
  slot.assign([op, weakSelf](asio::cancellation_type) {
    if (!op->take()) return;
    if (auto self = weakSelf.lock()) self->removeCallback(op->callbackId);
    WaitOp::complete(op, asio::error::operation_aborted);
  });
}

}  // namespace tolvane
