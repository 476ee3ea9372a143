// OneShotEvent: the waits are waits on a timer that never expires; setting cancels them.
#include "core/one_shot_event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace asio = boost::asio;

OneShotEvent::OneShotEvent(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void OneShotEvent::set() {
  if (set_) return;
  set_ = true;
  timer_.cancel();
}

asio::awaitable<bool> OneShotEvent::wait() {
  if (set_) co_return true;
  // Ends with operation_aborted either way: set() and a cancelled wait are told apart by the flag.
  (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return set_;
}

}  // namespace tolvane
