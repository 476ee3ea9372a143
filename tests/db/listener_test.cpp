// Channel listener tasks against the real server, started as the endpoint starts them (subscribeChannel): the LISTEN
// text, one task per relay, delivery order, reconnects, refused names, a full pool, shutdown.
#include "fanout/listener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "core/log.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Admin;
using testing::serverSettings;
using testing::waitFor;

// A loopback TCP relay in front of the server that can be cut and restored: a
// database outage as the client sees it. Runs on its own thread.
class OutageProxy {
 public:
  OutageProxy() : acceptor_(io_), work_(asio::make_work_guard(io_)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor_.local_endpoint().port();
    acceptor_.listen();
    thread_ = std::thread([this] { io_.run(); });
    onThread([this] { asio::co_spawn(io_, acceptLoop(this), asio::detached); });
  }
  ~OutageProxy() {
    cut();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

  // Closes the listening socket and every relayed connection.
  void cut() {
    onThread([this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& s : sockets_) s->close(ec);
      sockets_.clear();
    });
  }
  // Listens again on the same port.
  void restore() {
    onThread([this] {
      acceptor_.open(asio::ip::tcp::v4());
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      acceptor_.bind({asio::ip::make_address("127.0.0.1"), port_});
      acceptor_.listen();
      asio::co_spawn(io_, acceptLoop(this), asio::detached);
    });
  }

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;

  void onThread(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  static asio::awaitable<void> acceptLoop(OutageProxy* self) {
    ConnSettings target = serverSettings();
    asio::ip::tcp::endpoint server(asio::ip::make_address(target.hosts[0].host), target.hosts[0].port);
    for (;;) {
      auto [ec, accepted] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto client = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
      auto upstream = std::make_shared<asio::ip::tcp::socket>(self->io_);
      auto [cec] = co_await upstream->async_connect(server, asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      self->sockets_.push_back(client);
      self->sockets_.push_back(upstream);
      asio::co_spawn(self->io_, pump(client, upstream), asio::detached);
      asio::co_spawn(self->io_, pump(upstream, client), asio::detached);
    }
  }
  static asio::awaitable<void> pump(Socket from, Socket to) {
    std::array<char, 8192> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::uint16_t port_ = 0;
  std::vector<Socket> sockets_;  // on the proxy's thread
  std::thread thread_;
};

// A listened channel as a socket sees it: one relay listener with a queue of 1.
struct Socket {
  std::shared_ptr<Subscription> listener;
};

class ListenerTest : public ::testing::Test, public testing::ChannelFixture {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    log_ = std::make_unique<testing::DebugLogCapture>();
  }
  void TearDown() override {
    dumpLogOnFailure();
    EXPECT_TRUE(stopChannels()) << "a listener task did not end";
    EXPECT_EQ(tasksEnded_.load(), tasksStarted_.load());  // no task beyond one per relay
    log_.reset();
  }
  void dumpLogOnFailure() {
    if (HasFailure() && log_) std::fprintf(stdout, "--- log ---\n%s", log_->text().c_str());
  }

  void startPool(std::int32_t maxConns, ConnSettings settings = serverSettings(),
                 std::chrono::nanoseconds linger = std::chrono::hours(1)) {
    Result<void> started = startChannels(maxConns, std::move(settings), linger);
    ASSERT_TRUE(started.ok()) << started.errorText();
  }
  Socket openSocket(const std::string& channel) {
    Result<ChannelSubscription> s = subscribe(channel);
    EXPECT_TRUE(s.ok());
    return Socket{s.ok() ? s->subscription : nullptr};
  }

  // The next payload of a socket (see nextPayload).
  std::string receive(const Socket& s, std::chrono::seconds limit = 20s) {
    return testing::nextPayload(*s.listener, limit);
  }

  // The pid of the backend whose last statement is exactly sql and which is idle (waiting).
  std::string backendOf(const std::string& sql) {
    return admin_.query("SELECT pid FROM pg_stat_activity WHERE state = 'idle' AND query = $q$" + sql + "$q$");
  }
  bool waitListening(const std::string& sql) {
    return waitFor([&] { return !backendOf(sql).empty(); });
  }
  // On a pool of two: <prefix>_real and <prefix>_other listening, and <prefix>_<third> waiting for a
  // connection.
  void fillPoolOfTwo(const std::string& prefix, const std::string& third, Socket& real, Socket& other,
                     Socket& waiting) {
    real = openSocket(prefix + "_real");
    other = openSocket(prefix + "_other");
    ASSERT_TRUE(waitListening("LISTEN \"" + prefix + "_real\""));
    ASSERT_TRUE(waitListening("LISTEN \"" + prefix + "_other\""));
    waiting = openSocket(prefix + "_" + third);
    ASSERT_TRUE(waitFor([&] { return stats().waiting == 1; }));
  }
  // Ends the backend that listens with sql (as an administrator would) and waits until another
  // backend listens with it.
  bool terminateAndWaitForAnother(const std::string& sql) {
    const std::string first = backendOf(sql);
    admin_.query("SELECT pg_terminate_backend(" + first + ")");
    return waitFor([&] {
      std::string now = backendOf(sql);
      return !now.empty() && now != first;
    });
  }

  Admin admin_;
  std::unique_ptr<testing::DebugLogCapture> log_;
};

TEST_F(ListenerTest, ListensWithTheQuotedNameAndDeliversEveryPayloadInOrder) {
  startPool(4);
  Socket a = openSocket("a\"b");
  Socket b = openSocket("a\"b");  // a second socket of the channel starts no second task
  ASSERT_TRUE(waitListening("LISTEN \"a\"\"b\""));
  EXPECT_EQ(tasksStarted_.load(), 1);
  admin_.query("SELECT pg_notify('a\"b', '')");
  admin_.query("SELECT pg_notify('a\"b', 'second')");
  admin_.query("SELECT pg_notify('a\"b', 'with \"quotes\" and ''apostrophes''')");
  // Queues hold one run each: both sockets take each notification, in order.
  for (const std::string expected : {"", "second", "with \"quotes\" and 'apostrophes'"}) {
    EXPECT_EQ(receive(a), expected);
    EXPECT_EQ(receive(b), expected);
  }
  EXPECT_TRUE(log_->has("level=info msg=\"Listening to the 'a\\\"b' database channel\\n\"\n"));
  EXPECT_TRUE(log_->has("msg=\"NOTIFY received, channel 'a\\\"b', payload ''\""));
  EXPECT_TRUE(log_->has("payload 'with \\\"quotes\\\" and 'apostrophes''\""));
}

TEST_F(ListenerTest, CaseIsKeptSoAnUnquotedNotifyFoldsToAnotherChannel) {
  startPool(4);
  Socket upper = openSocket("Orders");
  ASSERT_TRUE(waitListening("LISTEN \"Orders\""));
  admin_.query("NOTIFY Orders, 'folded to orders'");
  admin_.query("SELECT pg_notify('Orders', 'exact')");
  EXPECT_EQ(receive(upper), "exact");  // the folded one never arrived first
  EXPECT_EQ(receive(upper, 1s), "<none>");
}

TEST_F(ListenerTest, NulBytesAreRemovedFromTheListenedName) {
  startPool(4);
  Socket s = openSocket(std::string("a\0b", 3));
  ASSERT_TRUE(waitListening("LISTEN \"ab\""));
  admin_.query("SELECT pg_notify('ab', 'x')");
  EXPECT_EQ(receive(s), "x");
}

// Its channel is its own: the tests run side by side on one server, and the case test's
// unquoted NOTIFY Orders arrives on "orders".
TEST_F(ListenerTest, LostConnectionIsReplacedAndTheSameSocketsKeepReceiving) {
  startPool(4);
  Socket s = openSocket("replaced");
  ASSERT_TRUE(waitListening("LISTEN \"replaced\""));
  admin_.query("SELECT pg_notify('replaced', 'before')");
  EXPECT_EQ(receive(s), "before");
  ASSERT_TRUE(terminateAndWaitForAnother("LISTEN \"replaced\""));
  admin_.query("SELECT pg_notify('replaced', 'after')");
  EXPECT_EQ(receive(s), "after");
  EXPECT_TRUE(
      log_->has("level=warning msg=\"Lost database connection of channel 'replaced': FATAL: terminating connection "
                "due to administrator command (SQLSTATE 57P01)\""));
  EXPECT_TRUE(log_->has("msg=\"WaitForNotification, FATAL: terminating connection"));
  EXPECT_EQ(stats().total, 1);  // the dead connection left the pool
}

TEST_F(ListenerTest, RefusedNameClosesTheChannelsSocketsAndALaterRequestTriesAfresh) {
  startPool(4);
  Socket s = openSocket("");  // LISTEN "" is a zero-length identifier
  EXPECT_EQ(receive(s), "<closed>");
  ASSERT_TRUE(tasksEnded(20s));
  EXPECT_TRUE(
      log_->has("level=warning msg=\"Error listening to '' channel: ERROR: zero-length delimited identifier at "
                "or near \\\"\\\"\\\"\\\" (SQLSTATE 42601)\""));
  {
    std::lock_guard lock(*sc_.relayPoolMutex);
    EXPECT_FALSE(sc_.relayPool->HasChannel(""));
  }
  EXPECT_TRUE(waitFor([&] { return stats().idle == stats().total; }));  // the connection went back
  Socket again = openSocket("");
  EXPECT_EQ(receive(again), "<closed>");
  // One task per request, and one more each time a task refused the name before this request's
  // subscription was made (the tasks run on other threads; a preempted request thread lets that
  // happen more than once); once the request has its answer, no task starts again.
  EXPECT_GE(tasksStarted_.load(), 2);
  const int started = tasksStarted_.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tasksStarted_.load(), started);
  // Other channels are not affected.
  Socket fine = openSocket("fine");
  ASSERT_TRUE(waitListening("LISTEN \"fine\""));
  admin_.query("SELECT pg_notify('fine', 'ok')");
  EXPECT_EQ(receive(fine), "ok");
}

TEST_F(ListenerTest, FullPoolWarnsOnceAndShutdownWhileWaitingEndsQuietly) {
  startPool(1);
  Socket a = openSocket("first");
  ASSERT_TRUE(waitListening("LISTEN \"first\""));
  Socket b = openSocket("second");
  ASSERT_TRUE(waitFor([&] { return stats().waiting == 1; }));
  EXPECT_TRUE(
      log_->has("level=warning msg=\"Channel 'second' waits for a free database connection (pool of 1 in use)\""));
  EXPECT_FALSE(log_->has("Listening to the 'second' database channel"));
  admin_.query("SELECT pg_notify('second', 'lost')");
  admin_.query("SELECT pg_notify('first', 'kept')");
  EXPECT_EQ(receive(a), "kept");
  EXPECT_EQ(receive(b, 1s), "<none>");

  server_->cancel();
  ASSERT_TRUE(tasksEnded(20s));
  // Reaching this line at all means no fatal line ended the process.
  EXPECT_TRUE(log_->has("level=debug msg=\"WaitForNotification, timeout: context canceled\""));
  EXPECT_FALSE(log_->has("level=fatal"));
  // The second task stops waiting, and the first one's connection goes back to the pool. On a
  // busy machine the first connection can come back before the cancellation reaches the second
  // task's context: that task then takes it, and its LISTEN is cut short by the cancellation,
  // which closes the connection; that end is quiet too.
  if (log_->has("level=debug msg=\"Error listening to 'second' channel: timeout: context canceled\"")) {
    EXPECT_EQ(stats().idle, 0);
  } else {
    EXPECT_TRUE(
        log_->has("level=debug msg=\"Channel 'second' stopped waiting for a database connection: context canceled\""));
    EXPECT_EQ(stats().idle, 1);
  }
}

// Why: a database outage must not leave a channel dead while the process lives.
TEST_F(ListenerTest, OutageIsRetriedWithBackOffUntilTheServerIsBack) {
  OutageProxy proxy;
  ConnSettings viaProxy = serverSettings();
  viaProxy.hosts = {{"127.0.0.1", proxy.port()}};
  startPool(2, viaProxy);
  Socket s = openSocket("outage");
  ASSERT_TRUE(waitListening("LISTEN \"outage\""));
  admin_.query("SELECT pg_notify('outage', 'before')");
  EXPECT_EQ(receive(s), "before");

  proxy.cut();
  auto failedTries = [&] { return log_->count("Listening again to channel 'outage' failed: failed to connect to"); };
  ASSERT_TRUE(waitFor([&] { return failedTries() >= 2; }));  // a try at once, another after 0.5 s
  EXPECT_TRUE(log_->has("level=warning msg=\"Lost database connection of channel 'outage': "));
  EXPECT_EQ(tasksEnded_.load(), 0);  // the task lives on

  proxy.restore();
  ASSERT_TRUE(waitListening("LISTEN \"outage\""));
  admin_.query("SELECT pg_notify('outage', 'after')");
  EXPECT_EQ(receive(s), "after");  // the same socket, still registered
}

TEST_F(ListenerTest, FirstListenOnAStaleConnectionOrAnUnreachableServerIsRetried) {
  // The pool's idle connection dies before any channel takes it, and no new one can be opened:
  // a channel's first tries fail like later ones, without ending the process.
  OutageProxy proxy;
  ConnSettings viaProxy = serverSettings();
  viaProxy.hosts = {{"127.0.0.1", proxy.port()}};
  startPool(2, viaProxy);
  proxy.cut();
  Socket s = openSocket("first_outage");
  ASSERT_TRUE(waitFor([&] { return log_->count("channel 'first_outage' failed: ") >= 2; }));
  EXPECT_TRUE(log_->has("level=warning msg=\"Listening to channel 'first_outage' failed: "));
  EXPECT_EQ(tasksEnded_.load(), 0);  // the task lives on

  proxy.restore();
  ASSERT_TRUE(waitListening("LISTEN \"first_outage\""));
  admin_.query("SELECT pg_notify('first_outage', 'after')");
  EXPECT_EQ(receive(s), "after");
}

// Why: a released channel must give its connection back no longer listening, or the next channel
// to take it would receive the released channel's notifications.
TEST_F(ListenerTest, ReleasedChannelUnlistensAndItsConnectionServesTheNextChannel) {
  startPool(1, serverSettings(), 0s);
  Socket gone = openSocket("released_first");
  ASSERT_TRUE(waitListening("LISTEN \"released_first\""));
  const std::string pid = backendOf("LISTEN \"released_first\"");
  // The backend is idle once it has sent the LISTEN's result; a release before the task has
  // read it cancels the statement and closes the connection instead. A notification that
  // arrives shows the task is past it, waiting for notifications.
  admin_.query("SELECT pg_notify('released_first', 'listening')");
  ASSERT_EQ(receive(gone), "listening");
  gone.listener->close();
  ASSERT_TRUE(waitFor([&] { return backendOf("UNLISTEN \"released_first\"") == pid; }));
  ASSERT_TRUE(tasksEnded());
  EXPECT_EQ(channelCount(), 0u);
  EXPECT_TRUE(log_->has("level=debug msg=\"Channel 'released_first' released, without a socket for 0s\""));

  Socket next = openSocket("released_next");
  ASSERT_TRUE(waitListening("LISTEN \"released_next\""));
  EXPECT_EQ(backendOf("LISTEN \"released_next\""), pid);  // the same connection, from the pool
  admin_.query("SELECT pg_notify('released_first', 'not for this channel')");
  admin_.query("SELECT pg_notify('released_next', 'its own')");
  EXPECT_EQ(receive(next), "its own");
}

// Why: a channel asked for once and left while it waited for a connection (a ghost) must not
// take the next free connection from a channel that has sockets.
TEST_F(ListenerTest, GhostChannelStopsWaitingAndTheChannelThatLostItsConnectionGetsIt) {
  startPool(2, serverSettings(), 0s);
  Socket real, other, ghost;
  ASSERT_NO_FATAL_FAILURE(fillPoolOfTwo("ghost", "ghost", real, other, ghost));
  ghost.listener->close();
  ASSERT_TRUE(waitFor([&] { return stats().waiting == 0; }));
  // The pool lets the waiter go at once; its task writes the line when it runs next.
  EXPECT_TRUE(waitFor([&] {
    return log_->has("msg=\"Channel 'ghost_ghost' stopped waiting for a database connection: context canceled\"");
  }));

  ASSERT_TRUE(terminateAndWaitForAnother("LISTEN \"ghost_real\""));
  Socket later = openSocket("ghost_real");
  admin_.query("SELECT pg_notify('ghost_real', 'again')");
  EXPECT_EQ(receive(real), "again");
  EXPECT_EQ(receive(later), "again");
  EXPECT_FALSE(log_->has("Listening to the 'ghost_ghost' database channel"));
}

// Why: a channel whose sockets lost their notifications must not wait behind a channel that never
// listened when the database ends its backend.
TEST_F(ListenerTest, ChannelThatLostItsConnectionIsServedBeforeOneThatNeverListened) {
  startPool(2);
  Socket real, other, never;
  ASSERT_NO_FATAL_FAILURE(fillPoolOfTwo("prio", "never", real, other, never));
  std::this_thread::sleep_for(600ms);  // listening for long enough to be replaced without a pause

  ASSERT_TRUE(terminateAndWaitForAnother("LISTEN \"prio_real\""));
  admin_.query("SELECT pg_notify('prio_real', 'back')");
  EXPECT_EQ(receive(real), "back");
  EXPECT_EQ(stats().waiting, 1);  // the channel that never listened still waits
  EXPECT_FALSE(log_->has("Listening to the 'prio_never' database channel"));
}

// Why: a channel released while its database is away stops trying; it must not retry for ever.
TEST_F(ListenerTest, ChannelReleasedDuringAnOutageStopsTrying) {
  OutageProxy proxy;
  ConnSettings viaProxy = serverSettings();
  viaProxy.hosts = {{"127.0.0.1", proxy.port()}};
  startPool(2, viaProxy, 0s);
  proxy.cut();
  Socket s = openSocket("released_outage");
  // After three tries it pauses for 2 s.
  ASSERT_TRUE(waitFor([&] { return log_->count("channel 'released_outage' failed: ") >= 3; }));
  s.listener->close();
  EXPECT_TRUE(tasksEnded(1s));
  EXPECT_EQ(channelCount(), 0u);
}

}  // namespace
}  // namespace tolvane
