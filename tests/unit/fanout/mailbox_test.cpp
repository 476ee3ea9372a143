// Mailbox: capacity, waiting on both sides, close, cancellation, executors, and a multi-threaded stress run.
#include "fanout/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using boost::system::error_code;
using IntBox = Mailbox<int>;

const error_code kClosed = make_error_code(MailboxErrc::closed);

// Callbacks without an executor of their own would complete on the system executor's threads.
template <class Fn>
auto on(asio::io_context& io, Fn fn) {
  return asio::bind_executor(io.get_executor(), std::move(fn));
}

void runThreads(asio::io_context& io, int n) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

class MailboxCapacityTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MailboxCapacityTest, TryPushFillsToCapacityAndTryPopEmptiesInOrder) {
  const std::size_t cap = GetParam();
  auto mb = IntBox::create(cap);
  for (int round = 0; round < 3; ++round) {  // the ring wraps around
    for (std::size_t i = 0; i < cap; ++i) {
      int v = static_cast<int>(i) + round * 100;
      ASSERT_EQ(mb->tryPush(v), MailboxResult::done);
    }
    int extra = -1;
    EXPECT_EQ(mb->tryPush(extra), MailboxResult::wouldWait);
    EXPECT_EQ(extra, -1);  // a refused value is left with the caller
    EXPECT_EQ(mb->size(), cap);
    for (std::size_t i = 0; i < cap; ++i) {
      int out = -1;
      ASSERT_EQ(mb->tryPop(out), MailboxResult::done);
      EXPECT_EQ(out, static_cast<int>(i) + round * 100);
    }
    int out = -7;
    EXPECT_EQ(mb->tryPop(out), MailboxResult::wouldWait);
    EXPECT_EQ(out, -7);
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, MailboxCapacityTest, ::testing::Values(1, 2, 5),
                         [](const auto& info) { return "capacity" + std::to_string(info.param); });

TEST(MailboxTest, PushWaitsForRoomAndPopWaitsForAnItem) {
  asio::io_context io;
  auto mb = IntBox::create(1);
  std::vector<int> got;
  std::vector<std::string> events;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i) {
          auto [ec] = co_await mb->asyncPush(i, asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec);
          events.push_back("pushed " + std::to_string(i));
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i) {
          auto [ec, v] = co_await mb->asyncPop(asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec);
          got.push_back(v);
          events.push_back("popped " + std::to_string(v));
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // The second push cannot finish before the first item has been taken.
  auto pos = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(pos("popped 1"), pos("pushed 2"));
  EXPECT_LT(pos("popped 2"), pos("pushed 3"));
}

TEST(MailboxTest, CloseWakesBothSidesAtOnceAndDropsTheQueuedItem) {
  asio::io_context io;
  auto full = IntBox::create(1);
  auto empty = IntBox::create(1);
  int v = 1;
  ASSERT_EQ(full->tryPush(v), MailboxResult::done);
  error_code pushEc, popEc;
  int popped = -1;
  full->asyncPush(2, on(io, [&](error_code ec) { pushEc = ec; }));
  empty->asyncPop(on(io, [&](error_code ec, int x) {
    popEc = ec;
    popped = x;
  }));
  io.poll();
  EXPECT_FALSE(pushEc || popEc);  // both still wait
  full->close();
  empty->close();
  io.run();
  EXPECT_EQ(pushEc, kClosed);
  EXPECT_EQ(popEc, kClosed);
  EXPECT_EQ(popped, 0);
  int out = -1;
  EXPECT_EQ(full->tryPop(out), MailboxResult::closed);  // the queued 1 was dropped
  EXPECT_EQ(full->size(), 0u);
  int w = 3;
  EXPECT_EQ(full->tryPush(w), MailboxResult::closed);
  error_code late;
  full->asyncPush(4, on(io, [&](error_code ec) { late = ec; }));
  full->close();  // a second close changes nothing
  io.restart();
  io.run();
  EXPECT_EQ(late, kClosed);
  EXPECT_EQ(late.message(), "mailbox closed");
}

// A cancelled wait must leave no trace: a buffered mailbox stays buffered.
TEST(MailboxTest, PopCancelledByATimerLeavesTheMailboxBuffered) {
  asio::io_context io;
  auto mb = IntBox::create(1);
  bool timerWon = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 1ms);
        auto r = co_await (mb->asyncPop(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        timerWon = r.index() == 1;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(timerWon);
  int v = 5;
  EXPECT_EQ(mb->tryPush(v), MailboxResult::done);  // not handed to the cancelled pop
  int w = 6;
  EXPECT_EQ(mb->tryPush(w), MailboxResult::wouldWait);
  int out = 0;
  ASSERT_EQ(mb->tryPop(out), MailboxResult::done);
  EXPECT_EQ(out, 5);
}

TEST(MailboxTest, PushRacedAgainstAnEndingContextDropsOnlyItsOwnValue) {
  asio::io_context io;
  auto mb = IntBox::create(1);
  int first = 1;
  ASSERT_EQ(mb->tryPush(first), MailboxResult::done);
  auto ctx = Context::withCancel(Context::background());
  std::size_t winner = 9;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (mb->asyncPush(2, asio::use_awaitable) || ctx->asyncWait(asio::use_awaitable));
        winner = r.index();
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(winner, 9u);
  ctx->cancel();
  io.run();
  EXPECT_EQ(winner, 1u);
  int out = 0;
  ASSERT_EQ(mb->tryPop(out), MailboxResult::done);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(mb->tryPop(out), MailboxResult::wouldWait);
}

TEST(MailboxTest, CapacityZeroHandsEachValueFromPushToPop) {
  asio::io_context io;
  auto mb = IntBox::create(0);
  int v = 1;
  EXPECT_EQ(mb->tryPush(v), MailboxResult::wouldWait);  // no pop waits
  error_code pushEc = asio::error::would_block;
  mb->asyncPush(7, on(io, [&](error_code ec) { pushEc = ec; }));
  io.poll();
  EXPECT_EQ(pushEc, asio::error::would_block);
  int out = 0;
  ASSERT_EQ(mb->tryPop(out), MailboxResult::done);
  EXPECT_EQ(out, 7);
  io.poll();
  EXPECT_FALSE(pushEc);
  int got = 0;
  mb->asyncPop(on(io, [&](error_code, int x) { got = x; }));
  int w = 8;
  EXPECT_EQ(mb->tryPush(w), MailboxResult::done);  // straight into the waiting pop
  io.restart();                                    // poll() ran out of work above
  io.run();
  EXPECT_EQ(got, 8);
}

// Completions are posted to the waiter's executor, never run inside the push.
TEST(MailboxTest, CompletionRunsLaterOnTheWaitersStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto mb = IntBox::create(1);
  std::atomic<bool> onStrand{false}, ran{false};
  mb->asyncPop(asio::bind_executor(strand, [&](error_code ec, int v) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(v, 3);
    onStrand = strand.running_in_this_thread();
    ran = true;
  }));
  std::thread pusher([&] {
    int v = 3;
    EXPECT_EQ(mb->tryPush(v), MailboxResult::done);
    EXPECT_FALSE(ran.load());  // not run inline on the pushing thread
  });
  pusher.join();
  io.run();  // the pending completion kept run() from returning early
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(onStrand.load());
}

// 4 threads, 16 producer/consumer pairs on strands. Every item arrives once and
// in order, also while pops are being cancelled and some mailboxes closed.
// Half the producers pause now and then, so that pops also wait when cancelled.
// Counts its wake-ups; what it sees of the mailbox when woken tells whether the wake was due.
struct CountingWatcher final : MailboxWatcher {
  explicit CountingWatcher(IntBox::Ptr box) : mb(std::move(box)) {}
  void mailboxReady() override {
    ++calls;
    readyWhenCalled = mb->size() > 0 || mb->closed();
  }
  IntBox::Ptr mb;
  int calls = 0;
  bool readyWhenCalled = false;
};

TEST(MailboxWatchTest, AWatchFiresOnceForThePushThatBringsAnItem) {
  auto mb = IntBox::create(2);
  auto w = std::make_shared<CountingWatcher>(mb);
  ASSERT_TRUE(mb->watch(w));
  int v = 1;
  ASSERT_EQ(mb->tryPush(v), MailboxResult::done);
  EXPECT_EQ(w->calls, 1);
  EXPECT_TRUE(w->readyWhenCalled);  // called after the item is in, outside the lock
  v = 2;
  ASSERT_EQ(mb->tryPush(v), MailboxResult::done);
  EXPECT_EQ(w->calls, 1);  // one wake per watch
  // With items queued, a watch is refused: the reader must take them first.
  EXPECT_FALSE(mb->watch(w));
  int out = 0;
  ASSERT_EQ(mb->tryPop(out), MailboxResult::done);
  ASSERT_EQ(mb->tryPop(out), MailboxResult::done);
  EXPECT_TRUE(mb->watch(w));
  mb->close();
  EXPECT_EQ(w->calls, 2);  // close wakes a watching reader
  EXPECT_FALSE(mb->watch(w));
}

TEST(MailboxWatchTest, ALaterWatchReplacesAnEarlierOneAndAGoneWatcherIsSkipped) {
  auto mb = IntBox::create(1);
  auto first = std::make_shared<CountingWatcher>(mb);
  auto second = std::make_shared<CountingWatcher>(mb);
  ASSERT_TRUE(mb->watch(first));
  ASSERT_TRUE(mb->watch(second));
  int v = 1;
  ASSERT_EQ(mb->tryPush(v), MailboxResult::done);
  EXPECT_EQ(first->calls, 0);
  EXPECT_EQ(second->calls, 1);
  int out = 0;
  ASSERT_EQ(mb->tryPop(out), MailboxResult::done);
  {
    auto gone = std::make_shared<CountingWatcher>(mb);
    ASSERT_TRUE(mb->watch(gone));
  }
  v = 2;
  EXPECT_EQ(mb->tryPush(v), MailboxResult::done);  // nobody to wake, nothing dangles
}

TEST(MailboxWatchTest, APushWaitingOnAFullMailboxCountsAsTheNextItem) {
  auto mb = IntBox::create(0);  // every value waits in its push
  auto w = std::make_shared<CountingWatcher>(mb);
  ASSERT_TRUE(mb->watch(w));
  asio::io_context io;
  mb->asyncPush(5, on(io, [](error_code) {}));
  EXPECT_EQ(w->calls, 1);
  int out = 0;
  EXPECT_EQ(mb->tryPop(out), MailboxResult::done);
  EXPECT_EQ(out, 5);
  io.run();
}

TEST(MailboxStressTest, EveryItemArrivesOnceAndInOrderAcrossThreads) {
  constexpr int kPairs = 16;
  constexpr int kItems = 5000;
  asio::io_context io;

  struct Pair {
    IntBox::Ptr mb = IntBox::create(1);
    std::vector<int> got;
    int pushed = 0;
    bool closes = false;
    bool slow = false;
    int aborted = 0;
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int p = 0; p < kPairs; ++p) {
    pairs.push_back(std::make_unique<Pair>());
    pairs.back()->closes = p % 4 == 3;
    pairs.back()->slow = p % 2 == 0;
  }

  for (auto& pp : pairs) {
    Pair& pair = *pp;
    asio::co_spawn(
        asio::make_strand(io),
        [&pair]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (int i = 0; i < kItems; ++i) {
            if (pair.slow && i % 64 == 0) {  // lets the consumer run dry and wait
              pause.expires_after(50us);
              co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            int v = i;
            MailboxResult r = pair.mb->tryPush(v);
            if (r == MailboxResult::wouldWait) {
              auto [ec] = co_await pair.mb->asyncPush(i, asio::as_tuple(asio::use_awaitable));
              r = ec ? MailboxResult::closed : MailboxResult::done;
            }
            if (r == MailboxResult::closed) co_return;
            ++pair.pushed;
          }
        },
        asio::detached);
  }

  // Consumers: a callback loop on a strand whose every pop is also cancelled
  // straight away, so service and cancellation race on each item.
  struct Consumer : std::enable_shared_from_this<Consumer> {
    Pair* pair;
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    int attempts = 0;
    Consumer(Pair* p, asio::io_context& io) : pair(p), strand(asio::make_strand(io)) {}
    void next() {
      if (pair->got.size() == static_cast<std::size_t>(kItems)) return;
      auto self = shared_from_this();
      pair->mb->asyncPop(
          asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(strand, [self](error_code ec, int v) {
                                         if (ec == asio::error::operation_aborted) {
                                           ++self->pair->aborted;
                                         } else if (ec) {
                                           return;  // closed
                                         } else {
                                           self->pair->got.push_back(v);
                                         }
                                         self->next();
                                       })));
      if (++attempts % 2 == 0) asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
    }
  };
  for (auto& pp : pairs) {
    auto c = std::make_shared<Consumer>(pp.get(), io);
    asio::dispatch(c->strand, [c] { c->next(); });
  }

  std::thread closer([&] {
    for (auto& pp : pairs) {
      if (!pp->closes) continue;
      std::this_thread::sleep_for(1ms);
      pp->mb->close();
    }
  });
  runThreads(io, 4);
  closer.join();

  for (auto& pp : pairs) {
    const Pair& pair = *pp;
    for (std::size_t i = 0; i < pair.got.size(); ++i) ASSERT_EQ(pair.got[i], static_cast<int>(i));
    if (!pair.closes) {
      EXPECT_EQ(pair.got.size(), static_cast<std::size_t>(kItems));
      EXPECT_EQ(pair.pushed, kItems);
    } else {
      // Closing drops at most the one queued item.
      EXPECT_LE(pair.got.size(), static_cast<std::size_t>(pair.pushed));
      EXPECT_GE(pair.got.size() + 1, static_cast<std::size_t>(pair.pushed));
    }
  }
  int aborted = 0;
  for (auto& pp : pairs) aborted += pp->aborted;
  EXPECT_GT(aborted, 0);
}

}  // namespace
}  // namespace tolvane
