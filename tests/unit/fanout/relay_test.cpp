// Relays and the relay pool: registration, delivery under back-pressure and cancellation, close, and a threaded run.
#include "fanout/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fanout/relay_pool.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Listener = std::shared_ptr<Subscription>;

Notification note(const std::string& payload) {
  return Notification{42, "orders", std::make_shared<const std::string>(payload)};
}

Listener reg(const BcastRelay& relay, std::size_t capacity = 1) {
  auto r = relay->subscribe(capacity);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : nullptr;
}

// The payload waiting in a listener's queue, or "" with ok false when there is none.
std::string take(const Listener& l, bool* ok = nullptr) {
  RelayMessage m;
  bool got = l->tryReceive(m) == MailboxResult::done;
  if (ok) *ok = got;
  return got ? *m->payload : std::string();
}

bool hasItem(const Listener& l) { return l->queue()->size() > 0; }

// A single-threaded loop, so "still waiting" can be seen with poll().
class RelayTest : public ::testing::Test {
 protected:
  // Starts a delivery; *done turns true when it has returned.
  void deliver(const BcastRelay& relay, const std::string& payload, std::shared_ptr<bool> done,
               Context::Ptr ctx = nullptr) {
    asio::co_spawn(
        io_,
        [relay, payload, done, ctx = ctx ? ctx : ctx_]() -> asio::awaitable<void> {
          co_await relay->deliver(ctx, note(payload));
          *done = true;
        },
        asio::detached);
  }
  std::shared_ptr<bool> deliverNow(const BcastRelay& relay, const std::string& payload) {
    auto done = std::make_shared<bool>(false);
    deliver(relay, payload, done);
    poll();
    return done;
  }
  void poll() {
    io_.restart();
    io_.poll();
  }
  // Deliveries still waiting end with the context, so none outlives the test.
  void TearDown() override {
    ctx_->cancel();
    poll();
  }

  asio::io_context io_;
  Context::Ptr ctx_ = Context::withCancel(Context::background());
};

TEST(RelayPoolTest, GetRelayIsByExactNameAndHasChannelFollowsIt) {
  RelayPool pool;
  EXPECT_FALSE(pool.HasChannel("orders"));
  BcastRelay a = pool.GetRelay("orders");
  EXPECT_TRUE(pool.HasChannel("orders"));
  EXPECT_EQ(pool.GetRelay("orders"), a);
  EXPECT_FALSE(pool.HasChannel("Orders"));
  EXPECT_NE(pool.GetRelay("Orders"), a);
  const std::string withNul("a\0b", 3);
  BcastRelay n = pool.GetRelay(withNul);
  EXPECT_FALSE(pool.HasChannel("a"));
  EXPECT_NE(pool.GetRelay("a"), n);
  EXPECT_EQ(pool.GetRelay(withNul), n);
  EXPECT_EQ(pool.size(), 4u);
}

TEST(RelayPoolTest, RemoveRelayTakesOnlyTheRelayItWasGiven) {
  RelayPool pool;
  BcastRelay old = pool.GetRelay("orders");
  EXPECT_TRUE(pool.removeRelay("orders", old));
  EXPECT_FALSE(pool.HasChannel("orders"));
  BcastRelay fresh = pool.GetRelay("orders");
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(pool.removeRelay("orders", old));  // a stale removal leaves the new relay alone
  EXPECT_EQ(pool.GetRelay("orders"), fresh);
}

TEST(RelayPoolTest, ServerContextCarriesOneSharedSocketContext) {
  SocketContext sc = makeSocketContext(nullptr);
  auto server = makeServerContext(sc);
  auto socket = Context::withCancel(server);
  const SocketContext& found = socketContextOf(*socket);
  EXPECT_EQ(found.relayPool, sc.relayPool);
  EXPECT_EQ(found.relayPoolMutex, sc.relayPoolMutex);
  EXPECT_EQ(server->value<SocketContext>("socketCtx"), &socketContextOf(*server));
  server->cancel();
  EXPECT_TRUE(socket->done());
}

TEST(RelayPoolTest, MissingSocketContextIsFatal) {
  auto bare = Context::background();
  EXPECT_EXIT((void)socketContextOf(*bare), ::testing::ExitedWithCode(1), "Context carries no socket context");
}

TEST_F(RelayTest, IdsCountUpAndAreNotReusedAfterAClose) {
  auto relay = Relay::create();
  Listener a = reg(relay), b = reg(relay), c = reg(relay);
  EXPECT_EQ(a->id(), 0u);
  EXPECT_EQ(b->id(), 1u);
  EXPECT_EQ(c->id(), 2u);
  b->close();
  EXPECT_EQ(reg(relay)->id(), 3u);
}

TEST_F(RelayTest, DeliveryWithoutListenersReturnsAtOnceAndKeepsNothing) {
  auto relay = Relay::create();
  EXPECT_TRUE(*deliverNow(relay, "lost"));
  Listener later = reg(relay);
  EXPECT_FALSE(hasItem(later));
}

TEST_F(RelayTest, EveryListenerWithRoomGetsTheSamePayloadButALateOneDoesNot) {
  auto relay = Relay::create();
  Listener a = reg(relay), b = reg(relay);
  auto done = std::make_shared<bool>(false);
  Notification n = note("hello");
  const std::string* bytes = n.payload.get();
  asio::co_spawn(
      io_,
      [&, n]() -> asio::awaitable<void> {
        co_await relay->deliver(ctx_, n);
        *done = true;
      },
      asio::detached);
  poll();
  EXPECT_TRUE(*done);
  Listener late = reg(relay);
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

TEST_F(RelayTest, FullQueueHoldsTheSecondDeliveryUntilTheReaderTakes) {
  auto relay = Relay::create();
  Listener slow = reg(relay);
  EXPECT_TRUE(*deliverNow(relay, "1"));  // room: returns at once
  auto second = deliverNow(relay, "2");
  EXPECT_FALSE(*second);
  EXPECT_EQ(take(slow), "1");
  poll();
  EXPECT_TRUE(*second);
  EXPECT_EQ(take(slow), "2");
}

// Through a loop's lane, the notifications that queued up behind a full mailbox reach each
// socket as one run: one entry of its mailbox, taken one notification at a time, in order.
TEST_F(RelayTest, LaneHandsEachSocketWhatQueuedUpAsOneRun) {
  auto relay = Relay::create();
  auto fast = *relay->subscribe(1, io_.get_executor());
  auto slow = *relay->subscribe(1, io_.get_executor());
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_TRUE(*deliverNow(relay, "2"));  // the lane takes it; both mailboxes are full
  auto third = deliverNow(relay, "3");
  auto fourth = deliverNow(relay, "4");
  EXPECT_TRUE(*third && *fourth);  // held by the lane
  EXPECT_EQ(take(fast), "1");
  poll();
  EXPECT_EQ(take(slow), "1");
  poll();
  EXPECT_EQ(take(fast), "2");
  poll();
  ASSERT_EQ(fast->queue()->size(), 1u);
  EXPECT_EQ(take(fast), "3");
  EXPECT_EQ(fast->queue()->size(), 0u);
  EXPECT_EQ(take(fast), "4");
  bool ok = true;
  take(fast, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(take(slow), "2");
  poll();
  EXPECT_EQ(take(slow), "3");
  EXPECT_EQ(take(slow), "4");
  relay->close();
  poll();
}

// Runs from one delivery stay whole; runs waiting in a lane are joined up to kRunLength, and one
// that would pass it starts the next run. Within a run the reader takes one notification after
// another without a new hand-off.
TEST_F(RelayTest, RunsAreDeliveredWholeAndJoinedInTheLaneUpToTheRunLength) {
  auto relay = Relay::create();
  auto l = *relay->subscribe(1, io_.get_executor());
  int next = 1;
  auto deliverRun = [&](std::size_t n) {
    auto run = std::make_shared<std::vector<RelayMessage>>();
    for (std::size_t i = 0; i < n; ++i)
      run->push_back(std::make_shared<const Notification>(note(std::to_string(next++))));
    asio::co_spawn(
        io_,
        [relay, run = RelayRun(std::move(run)), ctx = ctx_]() -> asio::awaitable<void> {
          co_await relay->deliver(ctx, run);
        },
        asio::detached);
    poll();
  };
  deliverRun(1);  // into the mailbox
  deliverRun(2);  // taken by the lane's worker, which waits for room
  deliverRun(1);  // these three wait in the lane
  deliverRun(2);
  deliverRun(Relay::kRunLength);  // would make the joined run too long
  EXPECT_EQ(take(l), "1");
  poll();  // [2,3] moves in; the worker joins [4] and [5,6] and waits again
  EXPECT_EQ(take(l), "2");
  EXPECT_EQ(take(l), "3");
  poll();
  // Taking [4,5,6] let the waiting [7..22] into the mailbox at once. Without a poll in between,
  // had 4 and [5,6] come as two runs, the worker would still hold [7..22] after 6.
  EXPECT_EQ(take(l), "4");
  EXPECT_EQ(take(l), "5");
  EXPECT_EQ(take(l), "6");
  for (std::size_t i = 0; i < Relay::kRunLength; ++i) EXPECT_EQ(take(l), std::to_string(7 + i)) << i;
  bool ok = true;
  take(l, &ok);
  EXPECT_FALSE(ok);
  relay->close();
  poll();
}

TEST_F(RelayTest, EndOfContextEndsAWaitingDeliveryAndSkipsTheRest) {
  auto relay = Relay::create();
  Listener full = reg(relay), rest1 = reg(relay), rest2 = reg(relay);  // delivered in id order
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_EQ(take(rest1), "1");
  EXPECT_EQ(take(rest2), "1");
  auto second = deliverNow(relay, "2");
  EXPECT_FALSE(*second);
  ctx_->cancel();
  poll();
  EXPECT_TRUE(*second);
  EXPECT_EQ(take(full), "1");
  EXPECT_FALSE(hasItem(full));  // the waiting push was dropped, not left behind
  EXPECT_FALSE(hasItem(rest1));
  EXPECT_FALSE(hasItem(rest2));
  // A delivery under an ended context serves nobody.
  EXPECT_TRUE(*deliverNow(relay, "3"));
  EXPECT_FALSE(hasItem(full));
}

TEST_F(RelayTest, CloseDuringAWaitingDeliveryCompletesAtOnceAndTheOthersStillGetIt) {
  auto relay = Relay::create();
  Listener stuck = reg(relay), other = reg(relay);
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_EQ(take(other), "1");
  auto second = deliverNow(relay, "2");
  EXPECT_FALSE(*second);
  std::thread closer([&] { stuck->close(); });  // the socket ends on another thread
  closer.join();
  EXPECT_EQ(relay->subscriptionCount(), 1u);
  poll();
  EXPECT_TRUE(*second);
  EXPECT_EQ(take(other), "2");
  bool ok = true;
  take(stuck, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(stuck->queue()->closed());
}

TEST_F(RelayTest, SecondCloseIsANoOpAndLaterDeliveriesSkipTheListener) {
  auto relay = Relay::create();
  Listener a = reg(relay), b = reg(relay);
  a->close();
  a->close();
  EXPECT_EQ(relay->subscriptionCount(), 1u);
  EXPECT_TRUE(*deliverNow(relay, "x"));
  EXPECT_FALSE(*deliverNow(relay, "y"));  // b is full now; a is skipped
  EXPECT_EQ(take(b), "x");
  poll();
  EXPECT_EQ(take(b), "y");
}

TEST_F(RelayTest, ReaderWaitingOnAClosedListenerWakesAndFindsItClosed) {
  auto relay = Relay::create();
  Listener l = reg(relay);
  boost::system::error_code got;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto [ec, msg] = co_await l->receive();
        got = ec;
      },
      asio::detached);
  poll();
  l->close();
  poll();
  EXPECT_EQ(got, make_error_code(MailboxErrc::closed));
}

TEST_F(RelayTest, RegistrationDuringADeliveryGetsOnlyLaterNotifications) {
  auto relay = Relay::create();
  Listener slow = reg(relay);
  EXPECT_TRUE(*deliverNow(relay, "1"));
  auto second = deliverNow(relay, "2");
  Listener joined = reg(relay);  // not blocked by the waiting delivery
  EXPECT_EQ(take(slow), "1");
  poll();
  EXPECT_TRUE(*second);
  EXPECT_FALSE(hasItem(joined));
  EXPECT_EQ(take(slow), "2");
  EXPECT_TRUE(*deliverNow(relay, "3"));
  EXPECT_EQ(take(joined), "3");
}

TEST_F(RelayTest, DroppedListenerLeavesTheRelay) {
  auto relay = Relay::create();
  Listener kept = reg(relay);
  reg(relay).reset();
  EXPECT_EQ(relay->subscriptionCount(), 1u);
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_FALSE(*deliverNow(relay, "2"));  // the kept one is full
}

TEST_F(RelayTest, ClosedRelayClosesItsListenersAndRefusesRegistration) {
  auto relay = Relay::create();
  Listener a = reg(relay);
  EXPECT_TRUE(*deliverNow(relay, "1"));
  relay->close();
  EXPECT_TRUE(relay->closed());
  EXPECT_TRUE(a->queue()->closed());
  bool ok = true;
  take(a, &ok);
  EXPECT_FALSE(ok);
  auto r = relay->subscribe(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "relay closed");
  EXPECT_TRUE(*deliverNow(relay, "2"));
  a->close();  // the reader's own close afterwards is harmless
}

// 4 threads. Readers on their own strands, some slow, some leaving early, some
// joining late; every reader sees a gap-free, duplicate-free run of the sequence.
// The parameter registers the readers on a loop, so that they are served through its
// lane, in runs of several notifications.
class RelayStressTest : public ::testing::TestWithParam<bool> {};

TEST_P(RelayStressTest, EveryReaderGetsAnUnbrokenRunInOrder) {
  constexpr int kNotes = 1500;
  constexpr int kReaders = 24;
  asio::io_context io;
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

  auto runReader = [&](Reader& reader, Listener listener, int index) {
    asio::co_spawn(
        asio::make_strand(io),
        [&reader, listener, index]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (;;) {
            auto [ec, msg] = co_await listener->receive();
            if (ec) break;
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
  const asio::any_io_executor loop = GetParam() ? asio::any_io_executor(io.get_executor()) : asio::any_io_executor();
  auto join = [&] {
    auto r = relay->subscribe(1, loop);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  };
  for (int i = 0; i < kReaders; ++i)
    if (!readers[i]->late) runReader(*readers[i], join(), i);

  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kNotes; ++i) {
          if (i == kNotes / 3) {
            for (int j = 0; j < kReaders; ++j)
              if (readers[j]->late) runReader(*readers[j], join(), j);
          }
          co_await relay->deliver(ctx, note(std::to_string(i)));
        }
        // Once every reader has left, closing the relay ends the lane's worker.
        asio::steady_timer wait(co_await asio::this_coro::executor);
        while (relay->subscriptionCount() > 0) {
          wait.expires_after(1ms);
          co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        relay->close();
      },
      asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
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

INSTANTIATE_TEST_SUITE_P(DirectAndThroughALane, RelayStressTest, ::testing::Bool(),
    [](const auto& info) { return std::string(info.param ? "ThroughALane" : "Direct"); });

}  // namespace
}  // namespace tolvane
