// OneShotEvent: waits before and after set, several waiters, and a wait raced by another operation.
#include "core/one_shot_event.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class OneShotEventTest : public ::testing::Test {
 protected:
  // Starts a task that waits for the event and records what the wait returned.
  void startWaiter(std::optional<bool>& out) {
    asio::co_spawn(
        io, [this, &out]() -> asio::awaitable<void> { out = co_await event.wait(); }, asio::detached);
  }
  // Runs whatever is ready, without waiting for timers that never fire.
  void settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  OneShotEvent event{io.get_executor()};
};

TEST_F(OneShotEventTest, WaitersWakeOnlyWhenSetAndAllOfThem) {
  std::optional<bool> first, second;
  startWaiter(first);
  startWaiter(second);
  settle();
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(event.isSet());
  event.set();
  settle();
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
}

// The task that sets may run before the waiter begins: the wait must not miss the event.
TEST_F(OneShotEventTest, AWaitAfterSetReturnsAtOnce) {
  event.set();
  event.set();  // a second set changes nothing
  std::optional<bool> late;
  startWaiter(late);
  settle();
  EXPECT_EQ(late, true);
  EXPECT_TRUE(event.isSet());
}

TEST_F(OneShotEventTest, AWaitRacedByATimerEndsFalseAndTheEventStillWorks) {
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 10ms);
        auto which = co_await (event.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        winner = which.index();
      },
      asio::detached);
  io.run_for(2s);
  ASSERT_EQ(winner, 1u);
  EXPECT_FALSE(event.isSet());

  std::optional<bool> next;
  startWaiter(next);
  settle();
  EXPECT_FALSE(next.has_value());
  event.set();
  settle();
  EXPECT_EQ(next, true);
}

// A cancelled wait tells the caller so, rather than looking like the event.
TEST_F(OneShotEventTest, ACancelledWaitReturnsFalse) {
  std::optional<bool> got;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await event.wait(); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(got, false);
  EXPECT_FALSE(event.isSet());
}

}  // namespace
}  // namespace tolvane
