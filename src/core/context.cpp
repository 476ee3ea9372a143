// Cancellation fan-out of contexts and the Asio wait on one.
#include "core/context.h"

#include <boost/asio/error.hpp>
#include <vector>

namespace tolvane {

namespace asio = boost::asio;
using boost::system::error_code;

Context::Context(PrivateTag, Ptr parent) : parent_(std::move(parent)) {}

Context::Ptr Context::background() { return std::make_shared<Context>(PrivateTag{}, nullptr); }

Context::Ptr Context::withCancel(const Ptr& parent) {
  auto child = std::make_shared<Context>(PrivateTag{}, parent);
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

void Context::startWait(std::shared_ptr<WaitOp> op) {
  // The slot is connected before the op becomes visible to a cancelling thread, which may
  // move the handler out at once. Slot emissions run on this same strand, after this returns.
  std::weak_ptr<Context> weakSelf = weak_from_this();
  op->onSlotCancel([weakOp = std::weak_ptr<WaitOp>(op), weakSelf] {
    auto live = weakOp.lock();
    if (!live || !live->take()) return;
    if (auto self = weakSelf.lock()) self->removeCallback(live->callbackId);
    live->complete(asio::error::operation_aborted);
  });
  op->callbackId = onDone([op] {
    if (op->take()) op->complete(error_code());
  });
}

}  // namespace tolvane
