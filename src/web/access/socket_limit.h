// MaxSockets: a count of the open WebSockets, a slot per socket, and the refusal beyond the limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane {

// Held by a socket from its admission until its session ends; dropping it frees the slot.
using SocketSlot = std::shared_ptr<const void>;

// Thread-safe and lock-free: every event loop admits sockets, and slots are dropped on any of them.
class SocketLimit {
 public:
  // max 0: no limit; tryTake then always gives a slot and counts nothing.
  explicit SocketLimit(std::size_t max);

  std::size_t max() const { return state_->max; }
  std::size_t open() const { return state_->open.load(std::memory_order_relaxed); }

  // A slot, or nothing when max sockets hold one already. A refusal writes the warning
  // "Refusing web socket: %d sockets open (MaxSockets)" at most once a second, with the count of
  // the refusals that went without a line since the previous one.
  SocketSlot tryTake();

 private:
  struct State {
    std::size_t max = 0;
    std::atomic<std::size_t> open{0};
    std::atomic<std::int64_t> nextLine{0};  // steady-clock nanoseconds from which a line may be written
    std::atomic<std::uint64_t> unlogged{0};
  };
  void warn(State& state);

  std::shared_ptr<State> state_;  // slots keep it, so a slot may outlive the limit
};

}  // namespace tolvane
