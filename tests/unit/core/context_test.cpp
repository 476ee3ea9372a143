// Cancellable contexts: the tree, the values, and waits that compose with Asio.
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "sanitizer_allocator.h"
#ifdef TOLVANE_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The heap in use by the process, from the sanitizer's allocator where one runs.
std::size_t allocatedBytes() {
#ifdef TOLVANE_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(ContextTest, CancelEndsTheNodeAndEveryDescendantButNotTheParent) {
  auto root = Context::background();
  auto a = Context::withCancel(root);
  auto b = Context::withCancel(a);
  auto c = Context::withCancel(b);
  auto sibling = Context::withCancel(root);
  a->cancel();
  EXPECT_FALSE(root->done());
  EXPECT_TRUE(a->done());
  EXPECT_TRUE(b->done());
  EXPECT_TRUE(c->done());
  EXPECT_FALSE(sibling->done());
  a->cancel();  // a second cancel changes nothing
  EXPECT_TRUE(a->done());
}

TEST(ContextTest, ChildOfAnEndedParentIsBornEnded) {
  auto root = Context::withCancel(Context::background());
  root->cancel();
  EXPECT_TRUE(Context::withCancel(root)->done());
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  auto ctx = Context::withCancel(Context::background());
  int ran = 0, removed = 0;
  ctx->onDone([&] { ++ran; });
  auto id = ctx->onDone([&] { ++removed; });
  ctx->removeCallback(id);
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(ctx->onDone([&] { ++ran; }), 0u);  // already ended: runs at once
  EXPECT_EQ(ran, 2);
}

// A long-lived parent (the server context) sees a child per connection come and go: a dropped
// child must take its registration with it, or the parent grows with every connection.
TEST(ContextTest, DroppedChildUnregistersFromItsParent) {
  constexpr int kChildren = 1000;
  auto parent = Context::withCancel(Context::background());
  const auto before = static_cast<long long>(allocatedBytes());
  for (int i = 0; i < kChildren; ++i) (void)Context::withCancel(parent);
  // A child left registered keeps a callback and its own memory, a few hundred bytes; the
  // allocator's caches may keep a few freed blocks.
  const long long grown = static_cast<long long>(allocatedBytes()) - before;
  EXPECT_LT(grown, 16 * kChildren) << "bytes the dropped children left behind";
  parent->cancel();  // must not touch the destroyed children
}

TEST(ContextTest, WaitCompletesWhenCancelledFromAnotherThread) {
  asio::io_context io;
  auto ctx = Context::withCancel(Context::background());
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ctx->asyncWait(asio::use_awaitable);
        woke = true;
      },
      asio::detached);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  io.run();
  canceller.join();
  EXPECT_TRUE(woke);
}

TEST(ContextTest, WaitOnEndedContextCompletesAtOnce) {
  asio::io_context io;
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ctx->asyncWait(asio::use_awaitable);
        woke = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

TEST(ContextTest, RaceAgainstTimerEitherWayAndLeavesNoWaiterBehind) {
  asio::io_context io;
  auto ctx = Context::withCancel(Context::background());
  int timerWins = 0, ctxWins = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (int i = 0; i < 100; ++i) {
          timer.expires_after(0ms);
          auto r = co_await (ctx->asyncWait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          (r.index() == 0 ? ctxWins : timerWins)++;
        }
        ctx->cancel();
        timer.expires_after(10s);
        auto r = co_await (ctx->asyncWait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        (r.index() == 0 ? ctxWins : timerWins)++;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(timerWins, 100);
  EXPECT_EQ(ctxWins, 1);
}

TEST(ContextTest, ManyStrandWaitersAcrossThreadsAllWake) {
  asio::io_context io;
  auto server = Context::withCancel(Context::background());
  std::atomic<int> woke{0};
  constexpr int kWaiters = 500;
  for (int i = 0; i < kWaiters; ++i) {
    auto socket = Context::withCancel(server);
    asio::co_spawn(
        asio::make_strand(io),
        [&, socket]() -> asio::awaitable<void> {
          // Only the context may end the wait: a timer that won would mean the wake was lost.
          asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
          auto r = co_await (socket->asyncWait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 0) ++woke;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(20ms);
  server->cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

}  // namespace
}  // namespace tolvane
