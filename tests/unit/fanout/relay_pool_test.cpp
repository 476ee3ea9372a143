// The relay pool: a relay and a feed per channel, by exact name; idle channels released after the linger, a socket
// within it keeping the channel; the channel limit; a relay its feed closed; subscriptions racing releases.
#include "fanout/relay_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fanout/channel_relay.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The feed of a database that has not answered yet: it never listens by itself; it counts its stops.
class HeldFeed : public ChannelFeed {
 public:
  void stop() override { stops.fetch_add(1); }
  std::atomic<int> stops{0};
  BcastRelay relay;
};

// The pool's executor is a loop on a thread of its own, as the process's first loop is.
class RelayPoolTest : public ::testing::Test {
 protected:
  // Linger timers still running are dropped with the loop.
  ~RelayPoolTest() override {
    io_.stop();
    thread_.join();
  }

  void makePool(std::chrono::nanoseconds linger, std::size_t maxChannels = 100) {
    sc_ = makeSocketContext(nullptr, io_.get_executor(), ChannelLimits{linger, maxChannels, {}},
                            [this](const std::string&, BcastRelay relay) {
                              auto feed = std::make_shared<HeldFeed>();
                              feed->relay = std::move(relay);
                              std::lock_guard lock(feedsMutex_);
                              feeds_.push_back(feed);
                              return feed;
                            });
  }

  std::shared_ptr<Subscription> subscribe(const std::string& channel) {
    Result<ChannelSubscription> s = subscribeChannel(sc_, channel, io_.get_executor());
    EXPECT_TRUE(s.ok()) << channel;
    return s.ok() ? s->subscription : nullptr;
  }
  BcastRelay relayOf(const std::string& channel) {
    std::lock_guard lock(*sc_.relayPoolMutex);
    return sc_.relayPool->HasChannel(channel) ? sc_.relayPool->GetRelay(channel) : nullptr;
  }
  std::size_t channelCount() {
    std::lock_guard lock(*sc_.relayPoolMutex);
    return sc_.relayPool->size();
  }
  std::shared_ptr<HeldFeed> feed(std::size_t i) {
    std::lock_guard lock(feedsMutex_);
    return i < feeds_.size() ? feeds_[i] : nullptr;
  }
  std::size_t feedCount() {
    std::lock_guard lock(feedsMutex_);
    return feeds_.size();
  }
  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  SocketContext sc_;
  std::mutex feedsMutex_;
  std::vector<std::shared_ptr<HeldFeed>> feeds_;
};

TEST_F(RelayPoolTest, GetRelayIsByExactNameAndEachNewChannelGetsOneFeed) {
  makePool(1h);
  std::lock_guard lock(*sc_.relayPoolMutex);
  RelayPool& pool = *sc_.relayPool;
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
  ASSERT_EQ(feeds_.size(), 4u);  // orders, Orders, a\0b, a: one each, made with its relay
  EXPECT_EQ(feeds_[0]->relay, a);
  EXPECT_EQ(pool.feedOf("orders"), feeds_[0]);
  EXPECT_EQ(pool.size(), 4u);
}

TEST_F(RelayPoolTest, ChannelIsReleasedOnceItsLastSocketHasBeenGoneForTheLinger) {
  makePool(300ms);
  std::shared_ptr<Subscription> a = subscribe("orders");
  std::shared_ptr<Subscription> b = subscribe("orders");
  BcastRelay relay = relayOf("orders");
  a->close();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(relayOf("orders"), relay);  // one socket is left
  b->close();
  EXPECT_EQ(relayOf("orders"), relay);  // not before the linger
  ASSERT_TRUE(eventually([&] { return channelCount() == 0; }));
  EXPECT_TRUE(relay->isClosed());
  EXPECT_EQ(feed(0)->stops.load(), 1);
  std::weak_ptr<Relay> gone = relay;
  relay.reset();
  feed(0)->relay.reset();  // what a feed's task holds until it ends
  a.reset();
  b.reset();
  EXPECT_TRUE(gone.expired());  // nothing else keeps the released relay
}

TEST_F(RelayPoolTest, ZeroLingerReleasesAtOnceAndTheNextSocketGetsANewRelayAndFeed) {
  makePool(0s);
  std::shared_ptr<Subscription> a = subscribe("orders");
  BcastRelay first = relayOf("orders");
  a->close();
  ASSERT_TRUE(eventually([&] { return channelCount() == 0; }, 2s));
  EXPECT_EQ(feed(0)->stops.load(), 1);
  std::shared_ptr<Subscription> b = subscribe("orders");
  EXPECT_NE(relayOf("orders"), first);
  EXPECT_EQ(feedCount(), 2u);
  EXPECT_EQ(feed(1)->stops.load(), 0);
}

TEST_F(RelayPoolTest, SocketThatComesWithinTheLingerKeepsTheChannel) {
  makePool(300ms);
  subscribe("orders")->close();
  BcastRelay relay = relayOf("orders");
  std::shared_ptr<Subscription> back = subscribe("orders");
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(relayOf("orders"), relay);
  EXPECT_EQ(feed(0)->stops.load(), 0);
  EXPECT_EQ(feedCount(), 1u);
}

// The linger counts from the last socket's going, not the first one's: the timer started for
// the first finds the channel empty again, but not for long enough.
TEST_F(RelayPoolTest, LingerCountsFromTheLastSocketThatLeft) {
  makePool(2s);
  const auto start = std::chrono::steady_clock::now();
  subscribe("orders")->close();
  BcastRelay relay = relayOf("orders");
  std::this_thread::sleep_until(start + 1s);
  subscribe("orders")->close();
  std::this_thread::sleep_until(start + 2500ms);  // the first timer has run out, the second not
  EXPECT_EQ(relayOf("orders"), relay);
  ASSERT_TRUE(eventually([&] { return channelCount() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RelayPoolTest, ChannelBeyondTheLimitIsRefusedWhileTheOthersStayServed) {
  makePool(0s, 2);
  std::shared_ptr<Subscription> a = subscribe("a");
  std::shared_ptr<Subscription> b = subscribe("b");
  Result<ChannelSubscription> c = subscribeChannel(sc_, "c", io_.get_executor());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.errorText(), kTooManyChannels);
  EXPECT_EQ(feedCount(), 2u);                         // the refused channel made no feed
  std::shared_ptr<Subscription> a2 = subscribe("a");  // an existing channel still takes sockets
  a->close();
  a2->close();
  ASSERT_TRUE(eventually([&] { return channelCount() == 1; }, 2s));
  EXPECT_TRUE(subscribeChannel(sc_, "c", io_.get_executor()).ok());  // a place came free
}

// As when the database refused the channel's name: its feed closes the relay, which closes the
// channel's sockets; the pool drops the channel by itself, and a later socket starts afresh.
TEST_F(RelayPoolTest, RelayClosedByItsFeedIsReplacedForTheNextSocketAndOtherwiseDropped) {
  makePool(1h);
  std::shared_ptr<Subscription> a = subscribe("refused");
  feed(0)->relay->close();
  RelayMessage m;
  EXPECT_EQ(a->tryReceive(m), MailboxResult::closed);
  EXPECT_EQ(relayOf("refused"), nullptr);
  std::shared_ptr<Subscription> b = subscribe("refused");
  EXPECT_EQ(feedCount(), 2u);
  EXPECT_NE(feed(1)->relay, feed(0)->relay);
  EXPECT_EQ(b->tryReceive(m), MailboxResult::wouldWait);

  subscribe("dropped");
  feed(2)->relay->close();
  ASSERT_TRUE(eventually([&] { return channelCount() == 1; }, 2s));  // only "refused" is left
}

// Sockets open and close on a few channels from several threads while releases run (no linger):
// a subscription is never made on a relay that has left the pool, so none finds itself closed;
// every feed is stopped once, with its relay; the pool empties when all have gone.
TEST_F(RelayPoolTest, SubscriptionsRacingReleasesNeverLandOnAReleasedRelay) {
  makePool(0s);
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  const std::vector<std::string> channels = {"a", "b", "c"};
  std::atomic<int> closedOnArrival{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      std::vector<std::shared_ptr<Subscription>> held;
      for (int i = 0; i < kRounds; ++i) {
        auto s = subscribe(channels[random() % channels.size()]);
        RelayMessage m;
        if (!s || s->tryReceive(m) == MailboxResult::closed) ++closedOnArrival;
        held.push_back(std::move(s));
        // Keep up to two open for a while, so releases meet channels in every state.
        while (held.size() > random() % 3) {
          held.front()->close();
          held.erase(held.begin());
        }
      }
      for (auto& s : held) s->close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(closedOnArrival.load(), 0);
  ASSERT_TRUE(eventually([&] { return channelCount() == 0; }));
  // Every feed made was stopped exactly once, with its channel's release.
  for (std::size_t i = 0; i < feedCount(); ++i) EXPECT_EQ(feed(i)->stops.load(), 1) << i;
  for (std::size_t i = 0; i < feedCount(); ++i) EXPECT_TRUE(feed(i)->relay->isClosed()) << i;
}

}  // namespace
}  // namespace tolvane
