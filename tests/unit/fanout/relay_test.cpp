// Relays: registration, delivery through the loops' lanes under back-pressure and cancellation, close, the hook
// that tells of an empty relay, and a run on several loops.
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
  Listener reg(const BcastRelay& relay) {
    auto r = relay->subscribe(1, io_.get_executor());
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

// The lane offers to its mailboxes in registration order, waiting on a full one: a subscription
// made after a close queues up behind the older ones, not in the closed one's place.
TEST_F(RelayTest, SubscriptionsAreServedInRegistrationOrderAndANewOneComesLast) {
  auto relay = Relay::create();
  Listener a = reg(relay), b = reg(relay), c = reg(relay);
  b->close();
  Listener d = reg(relay);
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_EQ(take(a), "1");
  EXPECT_EQ(take(d), "1");
  EXPECT_TRUE(*deliverNow(relay, "2"));  // the lane's worker waits on c, which still holds 1
  EXPECT_EQ(take(a), "2");
  EXPECT_FALSE(hasItem(d));  // d comes after c
  EXPECT_EQ(take(c), "1");
  poll();
  EXPECT_EQ(take(c), "2");
  EXPECT_EQ(take(d), "2");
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

// A slow socket holds up its lane and so its channel, never memory: one run in its mailbox, one
// in the worker's hands and kLaneDepth in the lane, then a delivery waits for the reader.
TEST_F(RelayTest, FullMailboxHoldsUpItsLaneAndThenTheDeliveries) {
  auto relay = Relay::create();
  Listener slow = reg(relay);
  const std::size_t ahead = Relay::kLaneDepth + 2;
  for (std::size_t i = 1; i <= ahead; ++i) EXPECT_TRUE(*deliverNow(relay, std::to_string(i))) << i;
  auto held = deliverNow(relay, std::to_string(ahead + 1));
  EXPECT_FALSE(*held);
  EXPECT_EQ(take(slow), "1");
  poll();
  EXPECT_TRUE(*held);
  // Nothing is lost or reordered on the way: 2, then what the lane had joined, then the rest.
  for (std::size_t i = 2; i <= ahead + 1; ++i) {
    bool ok = false;
    std::string got = take(slow, &ok);
    if (!ok) {
      poll();
      got = take(slow);
    }
    EXPECT_EQ(got, std::to_string(i));
  }
  EXPECT_FALSE(hasItem(slow));
}

// Through a loop's lane, the notifications that queued up behind a full mailbox reach each
// socket as one run: one entry of its mailbox, taken one notification at a time, in order.
TEST_F(RelayTest, LaneHandsEachSocketWhatQueuedUpAsOneRun) {
  auto relay = Relay::create();
  Listener fast = reg(relay), slow = reg(relay);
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
  // 3 and 4 are one entry: both are there without a poll in between.
  EXPECT_EQ(take(fast), "3");
  EXPECT_EQ(take(fast), "4");
  EXPECT_FALSE(hasItem(fast));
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
  Listener l = reg(relay);
  int next = 1;
  auto deliverRun = [&](std::size_t n) {
    auto run = std::make_shared<std::vector<RelayMessage>>();
    for (std::size_t i = 0; i < n; ++i) run->push_back(note(std::to_string(next++)));
    deliverNow(relay, std::move(run));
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
  EXPECT_FALSE(hasItem(l));
  relay->close();
  poll();
}

TEST_F(RelayTest, EndOfContextEndsAWaitingDeliveryAndTheLanesOffersSkippingTheRest) {
  auto relay = Relay::create();
  Listener full = reg(relay), rest1 = reg(relay), rest2 = reg(relay);  // offered to in this order
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_EQ(take(rest1), "1");
  EXPECT_EQ(take(rest2), "1");
  EXPECT_TRUE(*deliverNow(relay, "2"));  // the worker waits on full
  for (std::size_t i = 0; i < Relay::kLaneDepth; ++i) deliverNow(relay, "queued");
  auto waiting = deliverNow(relay, "waits");  // the lane is full
  EXPECT_FALSE(*waiting);
  ctx_->cancel();
  poll();
  EXPECT_TRUE(*waiting);
  EXPECT_EQ(take(full), "1");
  poll();
  EXPECT_FALSE(hasItem(full));  // the waiting push was dropped, not left behind
  EXPECT_FALSE(hasItem(rest1));
  EXPECT_FALSE(hasItem(rest2));
  // A delivery under an ended context serves nobody.
  EXPECT_TRUE(*deliverNow(relay, "3"));
  EXPECT_FALSE(hasItem(full));
  relay->close();
  poll();
}

TEST_F(RelayTest, CloseDuringAWaitingOfferCompletesItAtOnceAndTheOthersStillGetIt) {
  auto relay = Relay::create();
  Listener stuck = reg(relay), other = reg(relay);
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_EQ(take(other), "1");
  EXPECT_TRUE(*deliverNow(relay, "2"));  // the worker waits on stuck
  EXPECT_FALSE(hasItem(other));
  std::thread closer([&] { stuck->close(); });  // the socket ends on another thread
  closer.join();
  EXPECT_EQ(relay->subscriptionCount(), 1u);
  poll();
  EXPECT_EQ(take(other), "2");
  RelayMessage m;
  EXPECT_EQ(stuck->tryReceive(m), MailboxResult::closed);
  relay->close();
  poll();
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

TEST_F(RelayTest, RegistrationDuringAWaitingOfferGetsOnlyLaterNotifications) {
  auto relay = Relay::create();
  Listener slow = reg(relay);
  EXPECT_TRUE(*deliverNow(relay, "1"));
  EXPECT_TRUE(*deliverNow(relay, "2"));  // the worker waits on slow
  Listener joined = reg(relay);          // not blocked by the waiting offer
  EXPECT_EQ(take(slow), "1");
  poll();
  EXPECT_FALSE(hasItem(joined));
  EXPECT_EQ(take(slow), "2");
  EXPECT_TRUE(*deliverNow(relay, "3"));
  EXPECT_EQ(take(joined), "3");
  EXPECT_EQ(take(slow), "3");
  relay->close();
  poll();
}

// A subscription dropped without a close must not stay registered, where its full mailbox
// would hold up the lane for good.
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
  auto r = relay->subscribe(1, io_.get_executor());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "relay closed");
  EXPECT_TRUE(*deliverNow(relay, "2"));
  a->close();  // the reader's own close afterwards is harmless
}

// 4 event loops, each run by one thread, as in the process; the deliveries run on the first.
// Readers wait as sockets do (tryReceive, then watch), some slow, some leaving early, some
// joining late; every reader sees a gap-free, duplicate-free run of the sequence.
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
    auto r = relay->subscribe(1, loop);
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
        // Once every reader has left, closing the relay ends the lanes' workers.
        asio::steady_timer wait(co_await asio::this_coro::executor);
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
