// The shared listener against the real server, behind the relay pool as the process uses it: the spreading
// rule, names shared by channels, release and re-add, a lost connection, refused names, a slow channel.
#include "fanout/shared_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>

#include "channel_fixture.h"
#include "core/log.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;  // the database tests' helpers (pg_test_support.h, channel_fixture.h)

// The tests' own stand-in for the cut the web layer makes: "name#anything" listens to "name",
// so two channels can share one listened name.
std::string listenedName(std::string_view channel) { return std::string(channel.substr(0, channel.find('#'))); }

struct Socket {
  std::shared_ptr<Subscription> subscription;
  std::shared_ptr<ChannelFeed> feed;
};

class SharedListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    log_ = std::make_unique<testing::DebugLogCapture>();
  }
  void TearDown() override {
    if (HasFailure() && log_) std::fprintf(stdout, "--- log ---\n%s", log_->text().c_str());
    if (server_) server_->cancel();
    // Every link gives its connection back once the server context has ended.
    if (pool_) {
      EXPECT_TRUE(waitFor([&] { return stats().idle == stats().total; }));
      io_.run([&] { return pool_->shutdown(); });
    }
    log_.reset();
  }

  void start(std::int32_t maxConns, std::size_t perConnection = SharedListener::kChannelsPerConnection,
             std::chrono::nanoseconds linger = std::chrono::hours(1)) {
    ConnSettings settings = serverSettings();
    settings.runtimeParams.push_back({"application_name", app_});
    pool_ = Pool::create(io_.executor(), settings, PoolLimits{.maxConns = maxConns}, testing::silentClientLog());
    auto r = io_.run([&] { return pool_->start(); });
    ASSERT_TRUE(r.ok()) << r.errorText();
    server_ = Context::withCancel(Context::background());
    listener_ = SharedListener::create(server_, pool_, io_.executor(), perConnection);
    sc_ = makeSocketContext(pool_, io_.executor(), ChannelLimits{linger, 100000, {}},
                            sharedFeeds(listener_, listenedName));
  }

  // What the endpoint does: a subscription, then the wait until the channel listens.
  Socket open(const std::string& channel, bool waitListening = true) {
    Result<ChannelSubscription> s = subscribeChannel(sc_, channel, socketsLoop_);
    EXPECT_TRUE(s.ok());
    if (!s) return {};
    if (waitListening) {
      bool listening = io_.run([&] { return s->feed->waitListening(Context::background(), 20s); });
      EXPECT_TRUE(listening) << channel;
    }
    return Socket{s->subscription, s->feed};
  }

  // The next payload of a socket (see nextPayload).
  std::string receive(const Socket& s, std::chrono::seconds limit = 20s) {
    return testing::nextPayload(*s.subscription, limit);
  }

  int sessions() {
    return std::stoi(admin_.query("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app_ + "'"));
  }
  // The listening sessions' pids, oldest backend first.
  std::vector<std::string> listeningPids() {
    std::vector<std::string> pids;
    std::string list = admin_.query(
        "SELECT string_agg(pid::text, ',' ORDER BY backend_start) FROM pg_stat_activity "
        "WHERE application_name = '" +
        app_ + "' AND query LIKE 'LISTEN %'");
    for (std::size_t from = 0; from < list.size();) {
      std::size_t to = std::min(list.find(',', from), list.size());
      pids.push_back(list.substr(from, to - from));
      from = to + 1;
    }
    return pids;
  }
  Pool::Stats stats() {
    return io_.run([&] { return pool_->stats(); });
  }
  std::size_t count(const std::string& part) {
    std::string text = log_->text();
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // An idle connection of the pool listens to nothing.
  void expectPoolConnectionsListenToNothing() {
    ASSERT_TRUE(waitFor([&] { return stats().idle == stats().total; }));
    auto conn = io_.run([&] { return pool_->acquire(Context::background()); });
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(testing::listeningOn(io_, conn->conn()), std::vector<std::string>{});
  }

  const std::string app_ =
      "shared_test_" + std::to_string(getpid()) + "_" +
      std::to_string(std::hash<std::string>()(::testing::UnitTest::GetInstance()->current_test_info()->name()) %
                     1000000);
  IoRunner io_;
  Admin admin_;
  std::unique_ptr<testing::DebugLogCapture> log_;
  std::shared_ptr<Pool> pool_;
  Context::Ptr server_;
  std::shared_ptr<SharedListener> listener_;
  SocketContext sc_;
  asio::any_io_executor socketsLoop_ = asio::make_strand(io_.executor());
};

struct SpreadCase {
  std::string name;
  std::int32_t maxConns;
  std::size_t perConnection;
  int channels;
  std::vector<std::size_t> namesPerLink;
  friend void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.name; }
};

class SpreadTest : public SharedListenerTest, public ::testing::WithParamInterface<SpreadCase> {};

// One connection fills up to its count before the next opens; at the pool's maximum the least
// loaded takes more. Each channel gets its own notifications only.
TEST_P(SpreadTest, FillsEachConnectionUpToItsCountThenOpensTheNext) {
  const SpreadCase& c = GetParam();
  start(c.maxConns, c.perConnection);
  std::vector<Socket> sockets;
  for (int i = 0; i < c.channels; ++i) sockets.push_back(open("spread_" + c.name + "_" + std::to_string(i)));
  EXPECT_EQ(listener_->namesPerLink(), c.namesPerLink);
  EXPECT_TRUE(waitFor([&] { return sessions() == static_cast<int>(c.namesPerLink.size()); }));
  for (int i = 0; i < c.channels; ++i) {
    admin_.query("SELECT pg_notify('spread_" + c.name + "_" + std::to_string(i) + "', '" + std::to_string(i) + "')");
  }
  for (int i = 0; i < c.channels; ++i) EXPECT_EQ(receive(sockets[static_cast<std::size_t>(i)]), std::to_string(i));
  for (const Socket& s : sockets) EXPECT_EQ(receive(s, 0s), "<none>");
  EXPECT_EQ(count("Listening to the 'spread_" + c.name), static_cast<std::size_t>(c.channels));
}

INSTANTIATE_TEST_SUITE_P(Cases, SpreadTest,
                         ::testing::Values(SpreadCase{"one_connection", 4, 10, 7, {7}},
                                           SpreadCase{"three_of_three", 3, 3, 7, {3, 3, 1}},
                                           SpreadCase{"beyond_the_pool", 2, 3, 9, {5, 4}}),
                         [](const auto& info) { return info.param.name; });

// Two channels whose names the database cuts to one: one LISTEN, both relays fed; the name stays
// listened until the last of them goes.
TEST_F(SharedListenerTest, ChannelsOfOneListenedNameShareItsListen) {
  start(2, SharedListener::kChannelsPerConnection, 0ns);
  Socket a = open("shared_name#a");
  Socket b = open("shared_name#b");
  EXPECT_EQ(listener_->namesPerLink(), (std::vector<std::size_t>{1}));
  admin_.query("SELECT pg_notify('shared_name', 'both')");
  EXPECT_EQ(receive(a), "both");
  EXPECT_EQ(receive(b), "both");
  EXPECT_TRUE(log_->has("msg=\"Listening to the 'shared_name#a' database channel\\n\""));
  EXPECT_TRUE(log_->has("msg=\"Listening to the 'shared_name#b' database channel\\n\""));
  a.subscription->close();  // released at once (no linger): b keeps the LISTEN
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(*sc_.relayPoolMutex);
    return !sc_.relayPool->HasChannel("shared_name#a");
  }));
  admin_.query("SELECT pg_notify('shared_name', 'b only')");
  EXPECT_EQ(receive(b), "b only");
  EXPECT_EQ(receive(a, 1s), "<closed>");
  b.subscription->close();
  expectPoolConnectionsListenToNothing();
}

// A released channel is UNLISTENed; a connection left with no channel goes back to the pool,
// clean, and the next channel is served again.
TEST_F(SharedListenerTest, ReleasedChannelsAreUnlistenedAndAnEmptyConnectionGoesBackToThePool) {
  start(2, SharedListener::kChannelsPerConnection, 0ns);
  std::vector<Socket> sockets;
  for (int i = 0; i < 5; ++i) sockets.push_back(open("released_" + std::to_string(i)));
  EXPECT_EQ(stats().idle, 0);
  for (Socket& s : sockets) s.subscription->close();
  expectPoolConnectionsListenToNothing();
  EXPECT_EQ(listener_->namesPerLink(), std::vector<std::size_t>{});
  Socket again = open("released_again");
  admin_.query("SELECT pg_notify('released_again', 'served')");
  EXPECT_EQ(receive(again), "served");
}

// Sockets come and go on a few channels from several threads while notifications flow, so that
// releases and new requests of one name race on its connection. Each socket's channel listens
// before its 101 would be answered, and one that stays a moment receives what is sent to it then;
// afterwards, once all have gone, nothing is listened to.
TEST_F(SharedListenerTest, ReleaseAndReAddOfTheSameNamesRaceSafely) {
  start(2, 2, 0ns);
  const std::vector<std::string> names = {"race_a", "race_b", "race_c", "race_d", "race_e"};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Admin admin;
    for (int k = 0; !stop; ++k) {
      admin.query("SELECT pg_notify(n, 'flow') FROM unnest(ARRAY['race_a','race_b','race_c','race_d','race_e']) n");
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> churners;
  std::atomic<int> unheard{0}, neverListened{0};
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&, t] {
      Admin admin;
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 100; ++i) {
        const std::string& name = names[random() % names.size()];
        Result<ChannelSubscription> s = subscribeChannel(sc_, name, socketsLoop_);
        ASSERT_TRUE(s.ok());
        if (random() % 2 == 0) {
          if (!io_.run([&] { return s->feed->waitListening(Context::background(), 10s); })) ++neverListened;
          if (random() % 4 == 0) {
            std::string mine = "mine_" + std::to_string(t) + "_" + std::to_string(i);
            admin.query("SELECT pg_notify('" + name + "', '" + mine + "')");
            std::string got;
            for (int k = 0; k < 2000 && got != mine && got != "<none>"; ++k) got = nextPayload(*s->subscription, 10s);
            if (got != mine) ++unheard;
          }
        }
        s->subscription->close();
      }
    });
  }
  for (auto& t : churners) t.join();
  stop = true;
  sender.join();
  EXPECT_EQ(neverListened.load(), 0);
  EXPECT_EQ(unheard.load(), 0);
  expectPoolConnectionsListenToNothing();
}

// A lost connection moves all its channels to a new one in one round trip, with one warning
// that says how many channels it carried, and the same sockets go on receiving.
TEST_F(SharedListenerTest, ALostConnectionMovesAllItsChannelsInOneGo) {
  start(2);
  std::vector<Socket> sockets;
  for (int i = 0; i < 40; ++i) sockets.push_back(open("moved_" + std::to_string(i)));
  ASSERT_TRUE(waitFor([&] { return listeningPids().size() == 1; }));
  std::string old = listeningPids().front();
  admin_.query("SELECT pg_terminate_backend(" + old + ")");
  ASSERT_TRUE(waitFor([&] {
    std::vector<std::string> now = listeningPids();
    return now.size() == 1 && now.front() != old;
  }));
  std::string batch = admin_.query("SELECT query FROM pg_stat_activity WHERE pid = " + listeningPids().front());
  for (int i = 0; i < 40; ++i) EXPECT_NE(batch.find("LISTEN \"moved_" + std::to_string(i) + "\""), std::string::npos);
  admin_.query("SELECT pg_notify('moved_' || i, 'after') FROM generate_series(0, 39) i");
  for (const Socket& s : sockets) EXPECT_EQ(receive(s), "after");
  EXPECT_EQ(count("level=warning msg=\"Lost database connection of 40 channels: FATAL: terminating connection due "
                  "to administrator command (SQLSTATE 57P01)\""),
            1u);
  EXPECT_EQ(count("level=warning"), 1u);
  EXPECT_EQ(count("Listening to the 'moved_0' database channel"), 1u);
}

// A name the database refuses closes that channel's sockets only; the names LISTENed in the
// same batch are served.
TEST_F(SharedListenerTest, ARefusedNameClosesOnlyItsChannel) {
  start(2);
  Socket first = open("refusal_first");
  // Asked for together, so that the LISTENs go in one batch with the refused one among them.
  Socket good1 = open("refusal_good1", false);
  Socket bad = open("", false);  // LISTEN "" is a zero-length identifier
  Socket good2 = open("refusal_good2", false);
  EXPECT_EQ(receive(bad), "<closed>");
  EXPECT_TRUE(
      log_->has("level=warning msg=\"Error listening to '' channel: ERROR: zero-length delimited identifier at "
                "or near \\\"\\\"\\\"\\\" (SQLSTATE 42601)\""));
  for (const Socket* s : {&good1, &good2}) {
    EXPECT_TRUE(io_.run([&] { return s->feed->waitListening(Context::background(), 20s); }));
  }
  admin_.query("SELECT pg_notify(n, n) FROM unnest(ARRAY['refusal_first', 'refusal_good1', 'refusal_good2']) n");
  EXPECT_EQ(receive(first), "refusal_first");
  EXPECT_EQ(receive(good1), "refusal_good1");
  EXPECT_EQ(receive(good2), "refusal_good2");
  EXPECT_EQ(sessions(), 1);
}

// A socket that reads nothing holds up no channel, neither its own nor the others of its
// connection: what it has not read waits in its own queue (2,000 notifications, within its
// bounds), and it still gets every one of them, in order, when it reads.
TEST_F(SharedListenerTest, ASocketThatReadsNothingHoldsUpNoChannelOfItsConnection) {
  start(1);
  Socket slow = open("slow_one");
  Socket fast = open("fast_one");
  admin_.query("SELECT pg_notify('slow_one', i::text) FROM generate_series(1, 2000) i");
  admin_.query("SELECT pg_notify('fast_one', 'not held up')");
  EXPECT_EQ(receive(fast), "not held up");
  for (int i = 1; i <= 2000; ++i) ASSERT_EQ(receive(slow), std::to_string(i));
}

}  // namespace
}  // namespace tolvane
