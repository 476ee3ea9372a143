// The per-loop ping tick: slots of kTick, one timer, each due socket woken from the tick.
#include "web/ws/ping_wheel.h"

#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "core/event_loops.h"

namespace tolvane {

namespace asio = boost::asio;

namespace {

std::int64_t slotAtOrAfter(PingWheel::Clock::time_point when) {
  const auto ticks = when.time_since_epoch() / PingWheel::kTick;  // rounded towards zero
  const auto start = PingWheel::Clock::time_point(ticks * PingWheel::kTick);
  return static_cast<std::int64_t>(start < when ? ticks + 1 : ticks);
}

PingWheel::Clock::time_point slotStart(std::int64_t slot) {
  return PingWheel::Clock::time_point(slot * PingWheel::kTick);
}

}  // namespace

PingWheel::PingWheel(asio::execution_context& context) : asio::execution_context::service(context) {}

PingWheel& PingWheel::of(const asio::any_io_executor& loop) {
  asio::execution_context& context = asio::query(loop, asio::execution::context);
  PingWheel& wheel = asio::use_service<PingWheel>(context);
  std::lock_guard lock(wheel.mutex_);
  if (!wheel.timer_ && !wheel.stopped_) {
    // On the loop itself rather than on the first socket's strand.
    wheel.timer_ = std::make_unique<asio::steady_timer>(loopUnder(loop));
  }
  return wheel;
}

void PingWheel::due(Clock::time_point when, std::weak_ptr<PingClient> client) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !timer_) return;
  const std::int64_t slot = slotAtOrAfter(when);
  slots_[slot].push_back(std::move(client));
  if (armedSlot_ < 0 || slot < armedSlot_) armLocked(slot);
}

// Re-arming cancels a wait in flight; its handler sees operation_aborted and leaves.
void PingWheel::armLocked(std::int64_t slot) {
  armedSlot_ = slot;
  timer_->expires_at(slotStart(slot));
  timer_->async_wait([this](const boost::system::error_code& ec) { tick(ec); });
}

void PingWheel::tick(const boost::system::error_code& ec) {
  if (ec) return;
  std::vector<Entry> woken;
  {
    std::lock_guard lock(mutex_);
    armedSlot_ = -1;
    if (stopped_) return;
    const std::int64_t now = Clock::now().time_since_epoch() / kTick;  // the last slot begun
    while (!slots_.empty() && slots_.begin()->first <= now) {
      for (Entry& e : slots_.begin()->second) woken.push_back(std::move(e));
      slots_.erase(slots_.begin());
    }
    if (!slots_.empty()) armLocked(slots_.begin()->first);
  }
  for (Entry& e : woken) {
    if (auto client = e.lock()) client->pingDue();
  }
}

void PingWheel::shutdown() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  slots_.clear();
  timer_.reset();  // before the timer's own service goes
}

}  // namespace tolvane
