// Relays: registration, delivery through the loops' lanes into bounded socket queues that never make a delivery
// wait, the overflow of a socket too far behind, cancellation, close, the hook that tells of an empty relay, and a
// run on several loops.
#include "fanout/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Listener = std::shared_ptr<Subscription>;

RelayMessage note(const std::string& payload) {
  return std::make_shared<const Notification>(Notification{42, "orders", std::make_shared<const std::string>(payload)});
}

RelayRun runOf(std::initializer_list<std::string> payloads) {
  auto run = std::make_shared<std::vector<RelayMessage>>();
  for (const std::string& p : payloads) run->push_back(note(p));
  return run;
}

// The payload the reader can take now, or "" with ok false when there is none.
std::string take(const Listener& l, bool* ok = nullptr) {
  RelayMessage m;
  bool got = l->tryReceive(m) == MailboxResult::done;
  if (ok) *ok = got;
  return got ? *m->payload : std::string();
}

bool hasItem(const Listener& l) {
  bool ok = false;
  take(l, &ok);
  return ok;
}

// A reader's wait as the socket session makes it: a watch, whose call (on the pushing thread)
// posts the wake-up to the reader's loop.
class Waker final : public MailboxWatcher, public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(const asio::any_io_executor& loop) : timer_(loop) {}

  // Returns once the subscription has a notification for tryReceive or is closed. On the loop,
  // and only after tryReceive returned wouldWait.
  asio::awaitable<void> wait(Subscription& s) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    // The wake-up is posted to this loop, so it cannot run before the wait below has started.
    if (!s.watch(weak_from_this())) co_return;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  void mailboxReady() override {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

  asio::steady_timer timer_;
};

// A single-threaded loop, so "still waiting" can be seen with poll(). Every subscription is
// served through the loop's lane, as a socket's is.
class RelayTest : public ::testing::Test {
 protected:
  Listener reg(const BcastRelay& relay, QueueBounds bounds = {}) { return reg(relay, bounds, io_.get_executor()); }
  Listener reg(const BcastRelay& relay, QueueBounds bounds, const asio::any_io_executor& loop) {
    auto r = relay->subscribe(bounds, loop);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }
  // Starts a delivery; *done turns true when it has returned.
  void deliver(const BcastRelay& relay, RelayRun run, std::shared_ptr<bool> done) {
    asio::co_spawn(
        io_,
        [relay, run, done, ctx = ctx_]() -> asio::awaitable<void> {
          co_await relay->deliver(ctx, run);
          *done = true;
        },
        asio::detached);
  }
  std::shared_ptr<bool> deliverNow(const BcastRelay& relay, const std::string& payload) {
    return deliverNow(relay, runOf({payload}));
  }
  std::shared_ptr<bool> deliverNow(const BcastRelay& relay, RelayRun run) {
    auto done = std::make_shared<bool>(false);
    deliver(relay, std::move(run), done);
    poll();
    return done;
  }
  void poll() {
    io_.restart();
    io_.poll();
  }
  // Deliveries and offers still waiting end with the context, so none outlives the test.
  void TearDown() override {
    ctx_->cancel();
    poll();
  }

  asio::io_context io_;
  Context::Ptr ctx_ = Context::withCancel(Context::background());
};

// No subscription waits for another: each delivery returns at once and every queue holds every
// notification, whether or not anyone reads; a subscription made after a close is served too.
TEST_F(RelayTest, EverySubscriptionGetsEachRunAtOnceWhetherOrNotTheOthersRead) {
  auto relay = Relay::create();
  Listener a = reg(relay), b = reg(relay), c = reg(relay);
  b->close();
  Listener d = reg(relay);
  for (const std::string n : {"1", "2", "3", "4"}) {
    EXPECT_TRUE(*deliverNow(relay, n)) << n;
    EXPECT_EQ(take(a), n);  // a reads as it goes; c and d never do
  }
  for (const Listener& l : {c, d}) {
    for (const std::string n : {"1", "2", "3", "4"}) EXPECT_EQ(take(l), n);
    EXPECT_FALSE(hasItem(l));
  }
  RelayMessage m;
  EXPECT_EQ(b->tryReceive(m), MailboxResult::closed);
}

TEST_F(RelayTest, DeliveryWithoutListenersReturnsAtOnceAndKeepsNothing) {
  auto relay = Relay::create();
  EXPECT_TRUE(*deliverNow(relay, "lost"));
  Listener later = reg(relay);
  poll();
  EXPECT_FALSE(hasItem(later));
}

TEST_F(RelayTest, EveryListenerWithRoomGetsTheSamePayloadButALateOneDoesNot) {
  auto relay = Relay::create();
  Listener a = reg(relay), b = reg(relay);
  RelayRun run = runOf({"hello"});
  const std::string* bytes = (*run)[0]->payload.get();
  EXPECT_TRUE(*deliverNow(relay, run));
  Listener late = reg(relay);
  poll();
  RelayMessage ma, mb;
  ASSERT_EQ(a->tryReceive(ma), MailboxResult::done);
  ASSERT_EQ(b->tryReceive(mb), MailboxResult::done);
  EXPECT_EQ(*ma->payload, "hello");
  EXPECT_EQ(ma->pid, 42u);
  EXPECT_EQ(ma->channel, "orders");
  EXPECT_EQ(ma->payload.get(), bytes);  // shared, never copied per listener
  EXPECT_EQ(mb->payload.get(), bytes);
  EXPECT_FALSE(hasItem(late));
}

struct OverflowCase {
  const char* name;
  QueueBounds bounds;
  std::vector<std::size_t> payloads;  // the lengths of the notifications, each delivered alone
  std::size_t fit;                    // how many of them the queue takes before it overflows
};

class RelayOverflow : public RelayTest, public ::testing::WithParamInterface<OverflowCase> {};

// A socket that does not read falls behind until its queue would pass one of its bounds; the
// push that would pass it overflows the queue: it drops what it held and reads as closed and
// overflowed. Its neighbour, which reads, is not held up for a moment and gets every
// notification.
TEST_P(RelayOverflow, AQueuePastItsBoundsOverflowsAndOnlyItsSocketIsDropped) {
  const OverflowCase& c = GetParam();
  auto relay = Relay::create();
  Listener stuck = reg(relay, c.bounds), reader = reg(relay);
  for (std::size_t i = 0; i < c.payloads.size(); ++i) {
    EXPECT_TRUE(*deliverNow(relay, std::string(c.payloads[i], 'x') + std::to_string(i))) << i;
    EXPECT_EQ(take(reader), std::string(c.payloads[i], 'x') + std::to_string(i));
    EXPECT_EQ(stuck->overflowed(), i >= c.fit) << i;
  }
  RelayMessage m;
  EXPECT_EQ(stuck->tryReceive(m), c.fit < c.payloads.size() ? MailboxResult::closed : MailboxResult::done);
  stuck->close();
  EXPECT_EQ(relay->subscriptionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RelayOverflow,
    ::testing::Values(OverflowCase{"NotificationsReachedExactly", {3, 1 << 20}, {1, 1, 1}, 3},
                      OverflowCase{"NotificationsPassed", {3, 1 << 20}, {1, 1, 1, 1, 1}, 3},
                      // payloads of 99 bytes and their one-digit index: 100 bytes each
                      OverflowCase{"BytesReachedExactly", {100, 300}, {99, 99, 99}, 3},
                      OverflowCase{"BytesPassed", {100, 300}, {99, 99, 99, 99}, 3},
                      OverflowCase{"BytesPassedByOneLargeNotification", {100, 300}, {9, 290, 0}, 1},
                      OverflowCase{"AnEmptyQueueTakesARunLargerThanItsBounds", {1, 10}, {5000}, 1}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

// What a socket takes frees its room: a socket that keeps up, however slowly, never overflows.
TEST_F(RelayTest, TakingFreesRoomInTheQueue) {
  auto relay = Relay::create();
  Listener l = reg(relay, {2, 1 << 20});
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(*deliverNow(relay, std::to_string(2 * i)));
    EXPECT_TRUE(*deliverNow(relay, std::to_string(2 * i + 1)));
    EXPECT_EQ(take(l), std::to_string(2 * i));
    EXPECT_EQ(take(l), std::to_string(2 * i + 1));
  }
  EXPECT_FALSE(l->overflowed());
  relay->close();
  poll();
}

// The overflow wakes the socket's reader at once, even one that is not waiting for a
// notification (a session whose write waits for room), so the socket goes at once.
TEST_F(RelayTest, OverflowWakesTheReaderWhetherOrNotItWaits) {
  auto relay = Relay::create();
  Listener l = reg(relay, {1, 1 << 20});
  struct Counter final : MailboxWatcher {
    void mailboxReady() override { ++calls; }
    int calls = 0;
  };
  auto reader = std::make_shared<Counter>();
  EXPECT_TRUE(l->watch(reader));
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_EQ(reader->calls, 1);  // armed: the first notification
  EXPECT_TRUE(*deliverNow(relay, "2"));
  EXPECT_EQ(reader->calls, 2);  // not armed, but overflowed
  EXPECT_TRUE(l->overflowed());
  EXPECT_TRUE(*deliverNow(relay, "3"));
  EXPECT_EQ(reader->calls, 2);  // once
  relay->close();
  poll();
}

// Runs that wait in a lane together reach a queue as one run, up to kRunLength: with room for
// one notification, a queue takes the joined [1, 2, 3] while it is empty, which three runs
// would have overflowed; the next run, which would pass kRunLength, comes apart and overflows it.
TEST_F(RelayTest, RunsWaitingInALaneAreJoinedUpToTheRunLength) {
  auto relay = Relay::create();
  Listener one = reg(relay, {1, 1 << 20}), all = reg(relay);
  int next = 1;
  auto deliverRun = [&](std::size_t n) {
    auto run = std::make_shared<std::vector<RelayMessage>>();
    for (std::size_t i = 0; i < n; ++i) run->push_back(note(std::to_string(next++)));
    deliver(relay, std::move(run), std::make_shared<bool>());
  };
  deliverRun(1);  // all three wait in the lane before its worker runs
  deliverRun(2);
  poll();
  EXPECT_FALSE(one->overflowed());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(take(one), std::to_string(i));
  deliverRun(2);
  deliverRun(Relay::kRunLength);  // would make the joined run too long
  poll();
  EXPECT_TRUE(one->overflowed());
  for (int i = 1; i < next; ++i) EXPECT_EQ(take(all), std::to_string(i)) << i;
  EXPECT_FALSE(hasItem(all));
  relay->close();
  poll();
}

// A delivery waits only for a loop: its lane holds kLaneDepth runs while the loop has not run,
// and the next delivery waits for the loop, not for any socket.
TEST_F(RelayTest, AFullLaneHoldsTheDeliveryUntilItsLoopRuns) {
  asio::io_context other;
  auto relay = Relay::create();
  Listener l = reg(relay, {}, other.get_executor());
  for (std::size_t i = 0; i < Relay::kLaneDepth; ++i) EXPECT_TRUE(*deliverNow(relay, std::to_string(i))) << i;
  auto held = deliverNow(relay, "held");
  EXPECT_FALSE(*held);
  other.poll();
  poll();
  EXPECT_TRUE(*held);
  other.restart();
  other.poll();
  for (std::size_t i = 0; i < Relay::kLaneDepth; ++i) EXPECT_EQ(take(l), std::to_string(i));
  EXPECT_EQ(take(l), "held");
  relay->close();
  other.restart();
  other.poll();
}

// The end of the context ends a delivery that waits for a full lane, and what the lane still
// holds under that context is offered to nobody.
TEST_F(RelayTest, EndOfContextEndsAWaitingDeliveryAndTheLaneOffersNothingMore) {
  asio::io_context other;
  auto relay = Relay::create();
  Listener l = reg(relay, {}, other.get_executor());
  for (std::size_t i = 0; i < Relay::kLaneDepth; ++i) deliverNow(relay, "queued");
  auto waiting = deliverNow(relay, "waits");  // the lane is full
  EXPECT_FALSE(*waiting);
  ctx_->cancel();
  poll();
  EXPECT_TRUE(*waiting);
  other.poll();
  EXPECT_FALSE(hasItem(l));
  // A delivery under an ended context serves nobody.
  EXPECT_TRUE(*deliverNow(relay, "3"));
  other.restart();
  other.poll();
  EXPECT_FALSE(hasItem(l));
  relay->close();
  other.restart();
  other.poll();
}

TEST_F(RelayTest, SecondCloseIsANoOpAndLaterDeliveriesSkipTheListener) {
  auto relay = Relay::create();
  Listener a = reg(relay), b = reg(relay);
  a->close();
  a->close();
  EXPECT_EQ(relay->subscriptionCount(), 1u);
  EXPECT_TRUE(*deliverNow(relay, "x"));
  EXPECT_TRUE(*deliverNow(relay, "y"));
  EXPECT_EQ(take(b), "x");
  poll();
  EXPECT_EQ(take(b), "y");
  relay->close();
  poll();
}

TEST_F(RelayTest, ReaderWaitingOnAClosedListenerWakesAndFindsItClosed) {
  auto relay = Relay::create();
  Listener l = reg(relay);
  MailboxResult seen = MailboxResult::wouldWait;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
        RelayMessage m;
        while ((seen = l->tryReceive(m)) == MailboxResult::wouldWait) co_await waker->wait(*l);
      },
      asio::detached);
  poll();
  EXPECT_EQ(seen, MailboxResult::wouldWait);
  l->close();
  poll();
  EXPECT_EQ(seen, MailboxResult::closed);
}

// A subscription dropped without a close must not stay registered, where every delivery would
// still push into its queue.
TEST_F(RelayTest, DroppedListenerLeavesTheRelay) {
  auto relay = Relay::create();
  Listener kept = reg(relay);
  reg(relay).reset();
  EXPECT_EQ(relay->subscriptionCount(), 1u);
  for (const std::string n : {"1", "2", "3"}) {
    EXPECT_TRUE(*deliverNow(relay, n));
    EXPECT_EQ(take(kept), n);
  }
  relay->close();
  poll();
}

// What the relay pool learns from: the last subscription leaving, each time, and the close, once.
TEST_F(RelayTest, EmptyHookRunsWhenTheLastSubscriptionLeavesAndWhenTheRelayCloses) {
  int emptied = 0;
  BcastRelay seen;
  auto relay = Relay::create([&](const BcastRelay& r) {
    ++emptied;
    seen = r;
    EXPECT_EQ(r->subscriptionCount(), 0u);  // run outside the relay's lock, which this takes
  });
  Listener a = reg(relay);
  Listener b = reg(relay);
  a->close();
  EXPECT_EQ(emptied, 0);
  b->close();
  EXPECT_EQ(emptied, 1);
  EXPECT_EQ(seen, relay);
  b->close();  // a second close changes nothing
  Listener c = reg(relay);
  c->close();
  EXPECT_EQ(emptied, 2);
  Listener d = reg(relay);
  relay->close();
  EXPECT_EQ(emptied, 3);
  EXPECT_TRUE(relay->isClosed());
  relay->close();
  d->close();  // gone with the close already
  EXPECT_EQ(emptied, 3);
  seen.reset();
}

TEST_F(RelayTest, ClosedRelayClosesItsListenersAndRefusesRegistration) {
  auto relay = Relay::create();
  Listener a = reg(relay);
  EXPECT_TRUE(*deliverNow(relay, "1"));
  relay->close();
  RelayMessage m;
  EXPECT_EQ(a->tryReceive(m), MailboxResult::closed);  // the queued notification was dropped
  auto r = relay->subscribe(QueueBounds{}, io_.get_executor());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "relay closed");
  EXPECT_TRUE(*deliverNow(relay, "2"));
  a->close();  // the reader's own close afterwards is harmless
}

// 4 event loops, each run by one thread, as in the process; the deliveries run on the first.
// Readers wait as sockets do (tryReceive, then watch), some slow, some leaving early, some
// joining late; every reader sees a gap-free, duplicate-free run of the sequence. Beside them,
// on every loop, a socket that never reads overflows its small queue and is closed from the
// delivering thread.
TEST(RelayStressTest, EveryReaderOnEveryLoopGetsAnUnbrokenRunInOrder) {
  constexpr int kNotes = 1500;
  constexpr int kReaders = 24;
  constexpr int kLoops = 4;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    busy.push_back(asio::make_work_guard(*loops.back()));  // a loop with only late readers waits for them
  }
  auto relay = Relay::create();
  auto ctx = Context::withCancel(Context::background());

  struct Reader {
    std::vector<int> got;
    int stopAfter = -1;  // closes its listener after this many notifications
    bool late = false;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto r = std::make_unique<Reader>();
    if (i % 5 == 1) r->stopAfter = 100 + i * 10;
    r->late = i % 4 == 2;
    readers.push_back(std::move(r));
  }

  auto runReader = [&](int index) {
    asio::any_io_executor loop = loops[index % kLoops]->get_executor();
    auto r = relay->subscribe(QueueBounds{}, loop);
    ASSERT_TRUE(r.ok());
    asio::co_spawn(
        loop,
        [&reader = *readers[index], listener = *r, index]() -> asio::awaitable<void> {
          auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (;;) {
            RelayMessage msg;
            MailboxResult got = listener->tryReceive(msg);
            if (got == MailboxResult::closed) break;
            if (got == MailboxResult::wouldWait) {
              co_await waker->wait(*listener);
              continue;
            }
            reader.got.push_back(std::stoi(*msg->payload));
            if (index % 3 == 0 && reader.got.size() % 50 == 0) {  // a slow socket
              pause.expires_after(1ms);
              co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (static_cast<int>(reader.got.size()) == reader.stopAfter || reader.got.back() == kNotes - 1) break;
          }
          listener->close();
        },
        asio::detached);
  };
  for (int i = 0; i < kReaders; ++i)
    if (!readers[i]->late) runReader(i);
  std::vector<std::shared_ptr<Subscription>> stuck;
  for (int i = 0; i < kLoops; ++i)
    stuck.push_back(*relay->subscribe(QueueBounds{64, 1 << 20}, loops[i]->get_executor()));

  asio::co_spawn(
      *loops[0],
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kNotes; ++i) {
          if (i == kNotes / 3) {
            for (int j = 0; j < kReaders; ++j)
              if (readers[j]->late) runReader(j);
          }
          RelayRun run = runOf({std::to_string(i)});  // g++ 12 cannot keep a braced list across co_await
          co_await relay->deliver(ctx, std::move(run));
        }
        asio::steady_timer wait(co_await asio::this_coro::executor);
        for (auto& s : stuck) {
          // Once its loop's worker has pushed past its bounds.
          for (int waited = 0; !s->overflowed() && waited < 10000; ++waited) {
            wait.expires_after(1ms);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          EXPECT_TRUE(s->overflowed());
          s->close();
        }
        // Once every reader has left, closing the relay ends the lanes' workers.
        while (relay->subscriptionCount() > 0) {
          wait.expires_after(1ms);
          co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        relay->close();
        for (auto& guard : busy) guard.reset();
      },
      asio::detached);

  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&io = *loop] { io.run(); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kReaders; ++i) {
    const Reader& r = *readers[i];
    ASSERT_FALSE(r.got.empty()) << "reader " << i;
    for (std::size_t k = 1; k < r.got.size(); ++k) ASSERT_EQ(r.got[k], r.got[k - 1] + 1) << "reader " << i;
    EXPECT_EQ(r.got.front(), r.late ? kNotes / 3 : 0) << "reader " << i;
    if (r.stopAfter > 0) {
      EXPECT_EQ(static_cast<int>(r.got.size()), r.stopAfter) << "reader " << i;
    } else {
      EXPECT_EQ(r.got.back(), kNotes - 1) << "reader " << i;
    }
  }
  EXPECT_EQ(relay->subscriptionCount(), 0u);
}

}  // namespace
}  // namespace tolvane
