// The open-socket count behind MaxSockets, and its warning at most once a second.
#include "web/access/socket_limit.h"

#include "core/log.h"

namespace tolvane {
namespace {

constexpr std::chrono::seconds kWarningInterval{1};

}  // namespace

SocketLimit::SocketLimit(std::size_t max) : state_(std::make_shared<State>()) { state_->max = max; }

SocketSlot SocketLimit::tryTake() {
  State& state = *state_;
  if (state.max == 0) return state_;  // nothing is counted without a limit
  std::size_t open = state.open.load(std::memory_order_relaxed);
  do {
    if (open >= state.max) {
      warn(state);
      return nullptr;
    }
  } while (!state.open.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  // The slot shares the state and gives its place back when the socket's session drops it.
  return SocketSlot(state_.get(), [keep = state_](const void*) { keep->open.fetch_sub(1, std::memory_order_relaxed); });
}

void SocketLimit::warn(State& state) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t next = state.nextLine.load(std::memory_order_relaxed);
  const std::int64_t after = now + std::chrono::nanoseconds(kWarningInterval).count();
  if (now < next || !state.nextLine.compare_exchange_strong(next, after, std::memory_order_relaxed)) {
    state.unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t unlogged = state.unlogged.exchange(0, std::memory_order_relaxed);
  if (unlogged == 0) {
    logWarning("Refusing web socket: %d sockets open (MaxSockets)", static_cast<std::int64_t>(state.max));
    return;
  }
  logWarning("Refusing web socket: %d sockets open (MaxSockets); %d more refused since the last such line",
             static_cast<std::int64_t>(state.max), static_cast<std::int64_t>(unlogged));
}

}  // namespace tolvane
