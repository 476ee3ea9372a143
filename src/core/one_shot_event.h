// OneShotEvent: a flag set once that wakes every task waiting for it, on one executor.
//
// For a task that waits until another task on the same strand has done something (an
// opening finished, a name was looked up): unlike a cancellable Context it carries no
// tree, values or cross-thread callbacks. set() and wait() run on the executor the event
// was made with; the event must outlive the waits on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvane {

class OneShotEvent {
 public:
  explicit OneShotEvent(const boost::asio::any_io_executor& ex);
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Wakes every waiting task; later waits return at once. Only the first call has an effect.
  void set();
  bool isSet() const { return set_; }

  // True once the event is set (at once when it already is); false when the wait was
  // cancelled first, e.g. by the other side of an awaitable operator ||.
  boost::asio::awaitable<bool> wait();

 private:
  boost::asio::steady_timer timer_;  // never expires: set() cancels the waits on it
  bool set_ = false;
};

}  // namespace tolvane
