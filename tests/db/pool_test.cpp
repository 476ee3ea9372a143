// The connection pool against the real server: limits, waiters, cancellation, lifetime and health check.
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "pg_test_support.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Admin;
using testing::IoRunner;
using testing::serverSettings;
using testing::silentClientLog;
using testing::waitFor;

// Accepts TCP connections and closes each after a delay: an attempt that fails slowly,
// so that an opening through it takes that long before the next host answers.
class SlowRefuser {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The accept loop is spawned
  // before the thread starts because io_.run() returns as soon as it has no work; from then on the
  // pending accept keeps it running.
  explicit SlowRefuser(std::chrono::milliseconds delay) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, loop(delay), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even though an accept is still pending, so the join cannot hang. The
  // thread has to be gone before the members it uses are destroyed.
  ~SlowRefuser() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> loop(std::chrono::milliseconds delay) {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Holding the socket in a coroutine of its own lets the loop accept again at once, so
      // several attempts are delayed side by side rather than one after another.
      asio::co_spawn(io_, hold(std::move(sock), delay), asio::detached);
    }
  }
  // The socket is taken by value so that the coroutine frame owns it: when the timer ends the
  // frame goes and the connection closes, without a byte having been sent to the client.
  static asio::awaitable<void> hold(asio::ip::tcp::socket sock, std::chrono::milliseconds delay) {
    asio::steady_timer t(sock.get_executor(), delay);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Fixture that lets a test written as plain blocking code drive the coroutine pool: the helpers
// run one pool call to its end on io, while admin looks at the same sessions from the server's
// side.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SERVER(); }
  // Runs after the test body has returned, so connections held in its locals are already given
  // back, and while io's threads still run, which the shutdown coroutines need.
  void TearDown() override {
    for (auto& p : pools_) io.run([&] { return p->shutdown(); });
  }

  // A pool whose connections carry a name of their own, to count them on the server.
  std::shared_ptr<Pool> makePool(PoolLimits limits, ConnSettings s = serverSettings(), bool start = true) {
    // s is a copy, so the caller's settings stay as they were. Pools made in the same test share
    // the name, and serverCount() counts them together.
    s.runtimeParams.push_back({"application_name", appName()});
    auto pool = Pool::create(io.executor(), s, limits, silentClientLog());
    pools_.push_back(pool);
    // Without start nothing is opened here, and the first acquire has to do the opening itself;
    // the tests of slow and failing openings depend on that.
    if (start) {
      auto r = io.run([&] { return pool->start(); });
      EXPECT_TRUE(r.ok()) << r.errorText();
    }
    return pool;
  }
  std::string appName() const {
    // Short enough for the server's 63-byte names, unique per test and run.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The remainder keeps the hash to six digits at most, so with a seven-digit process id the
    // name has 10 + 7 + 1 + 6 = 24 characters. For parameterized tests name() includes the case,
    // so the cases do not count each other's sessions.
    return "pool_test_" + std::to_string(getpid()) + "_" + std::to_string(std::hash<std::string>()(name) % 1000000);
  }
  // Counts sessions as the server sees them, independent of the pool's own figures. A session
  // disappears here a little after the client closes it, so checks for a falling count poll with
  // waitFor().
  int serverCount() {
    return std::stoi(admin.query("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + appName() + "'"));
  }
  Pool::Stats stats(const std::shared_ptr<Pool>& p) {
    return io.run([&] { return p->stats(); });
  }
  // Blocks the test thread until the acquire ends, and IoRunner aborts the binary after 90
  // seconds. An acquire that is meant to queue therefore goes through Waiters instead.
  Result<PooledConn> acquire(const std::shared_ptr<Pool>& p, Context::Ptr ctx = Context::background()) {
    return io.run([&] { return p->acquire(ctx); });
  }
  // Kills the session behind c and makes the client notice. The ASSERT macros return from this
  // helper only, not from the calling test.
  void terminate(Connection& c) {
    std::string pid = std::to_string(c.backendPid());
    // Waits until the server reports the session idle, so that it is not killed in the middle of
    // earlier work.
    ASSERT_TRUE(
        waitFor([&] { return admin.query("SELECT state FROM pg_stat_activity WHERE pid = " + pid) == "idle"; }));
    admin.query("SELECT pg_terminate_backend(" + pid + ")");
    // pg_terminate_backend() only sends a signal, and the client learns of the end when it reads
    // its socket. This wait does the reading, and afterwards isClosed() must be true.
    auto r = io.run([&] { return c.waitForNotification(Context::background()); });
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(c.isClosed());
  }

  // Declared first so that it is destroyed last: the pools run on its executor.
  IoRunner io;
  Admin admin;
  std::vector<std::shared_ptr<Pool>> pools_;
};

// Acquires started in the background, recording the order in which they are served.
struct Waiters {
  // Guards the containers below, which coroutines fill on io's threads while the test thread reads
  // them.
  std::mutex mutex;
  std::vector<int> order;
  // Keeps a served connection out of the pool until the test releases it or this object is
  // destroyed.
  std::map<int, PooledConn> held;
  std::map<int, std::string> errors;

  // Returns at once, without waiting for the acquire to queue. Two calls in a row may therefore
  // arrive in either order; a test that needs a fixed order waits for the pool's waiting count in
  // between. The coroutine refers to this object, which must outlive it, so tests wait for
  // served() before they end.
  void start(IoRunner& io, const std::shared_ptr<Pool>& pool, int id, Context::Ptr ctx = Context::background(),
             AcquirePriority priority = AcquirePriority::normal) {
    asio::co_spawn(
        asio::make_strand(io.executor()),
        [this, pool, id, ctx, priority]() -> asio::awaitable<void> {
          Result<PooledConn> r = co_await pool->acquire(ctx, priority);
          // Locked only after the co_await, so the mutex is never held while suspended. The order
          // and the outcome are recorded under one lock: once served() counts a waiter, its
          // connection or error is there too.
          std::lock_guard lock(mutex);
          order.push_back(id);
          if (r) {
            held[id] = std::move(r).value();
          } else {
            errors[id] = r.errorText();
          }
        },
        asio::detached);
  }
  // Counts finished acquires, failed ones included.
  std::size_t served() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};

TEST_F(PoolTest, StartOpensOneIdleConnectionAndIdleOnesAreReusedLastInFirstOut) {
  auto pool = makePool({.maxConns = 3});
  EXPECT_EQ(stats(pool).total, 1);
  EXPECT_EQ(stats(pool).idle, 1);
  auto a = acquire(pool);
  // The connection opened by start() went to the first acquire, so this one has to open a second.
  auto b = acquire(pool);
  ASSERT_TRUE(a.ok() && b.ok());
  std::uint32_t pidA = (*a)->backendPid(), pidB = (*b)->backendPid();
  EXPECT_NE(pidA, pidB);
  a->release();
  b->release();
  // Giving back is not awaited, so the idle count is polled. Acquiring too early could find only
  // one idle connection and open a third.
  ASSERT_TRUE(waitFor([&] { return stats(pool).idle == 2; }));
  auto c = acquire(pool);
  auto d = acquire(pool);
  // The first was released before the second, so the second lies on top and comes out first.
  EXPECT_EQ((*c)->backendPid(), pidB);
  EXPECT_EQ((*d)->backendPid(), pidA);
  EXPECT_EQ(serverCount(), 2);
}

TEST_F(PoolTest, MaximumHoldsAndWaitersAreServedFirstComeFirstServed) {
  auto pool = makePool({.maxConns = 2});
  auto a = acquire(pool);
  auto b = acquire(pool);
  ASSERT_TRUE(a.ok() && b.ok());
  Waiters w;
  for (int id = 0; id < 3; ++id) {
    w.start(io, pool, id);
    // Starting the next waiter only once this one is counted fixes the queue as 0, 1, 2.
    ASSERT_TRUE(waitFor([&] { return stats(pool).waiting == id + 1; }));
  }
  EXPECT_EQ(stats(pool).total, 2);
  EXPECT_EQ(w.served(), 0u);
  a->release();
  ASSERT_TRUE(waitFor([&] { return w.served() == 1; }));
  b->release();
  ASSERT_TRUE(waitFor([&] { return w.served() == 2; }));
  {
    // The lock ends with this block because served(), polled next, takes the same mutex, and so
    // does waiter 2 when it records its result.
    std::lock_guard lock(w.mutex);
    w.held[0].release();
  }
  ASSERT_TRUE(waitFor([&] { return w.served() == 3; }));
  std::lock_guard lock(w.mutex);
  EXPECT_EQ(w.order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(w.errors.empty());
  EXPECT_EQ(serverCount(), 2);
}

// A channel that lost its connection goes before channels that never listened, whenever it came.
TEST_F(PoolTest, HighPriorityWaitersAreServedFirstAndEachPriorityInArrivalOrder) {
  auto pool = makePool({.maxConns = 1});
  auto held = acquire(pool);
  ASSERT_TRUE(held.ok());
  Waiters w;
  const std::vector<std::pair<int, AcquirePriority>> arrivals = {{0, AcquirePriority::normal},
                                                                 {1, AcquirePriority::high},
                                                                 {2, AcquirePriority::normal},
                                                                 {3, AcquirePriority::high},
                                                                 {4, AcquirePriority::normal}};
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    w.start(io, pool, arrivals[i].first, Context::background(), arrivals[i].second);
    // Each arrival is queued before the next starts, so the arrival order is certain and only the
    // priorities can change the order of service.
    ASSERT_TRUE(waitFor([&] { return stats(pool).waiting == static_cast<std::int32_t>(i + 1); }));
  }
  held->release();
  for (std::size_t served = 1; served <= arrivals.size(); ++served) {
    ASSERT_TRUE(waitFor([&] { return w.served() == served; }));
    std::lock_guard lock(w.mutex);
    int last = w.order.back();
    // One connection passes along the whole chain: whoever was served last gives it back for the
    // next. The last waiter has nobody behind it and keeps it.
    if (served < arrivals.size()) w.held[last].release();
  }
  std::lock_guard lock(w.mutex);
  // The high ones, 1 and 3, go first in their arrival order, then the normal ones, 0, 2 and 4, in
  // theirs.
  EXPECT_EQ(w.order, (std::vector<int>{1, 3, 0, 2, 4}));
  EXPECT_TRUE(w.errors.empty());
}

// The connection released right after a waiter's context ended goes to the next waiter, not to
// the one that gave up, even before that one's task has run again.
TEST_F(PoolTest, AConnectionReleasedJustAfterAWaiterGaveUpGoesToTheNextWaiter) {
  auto pool = makePool({.maxConns = 1});
  // The outcome depends on how the cancelled task and the release interleave on two threads, so
  // the sequence is repeated to meet different timings.
  for (int round = 0; round < 20; ++round) {
    auto held = acquire(pool);
    ASSERT_TRUE(held.ok());
    auto ctx = Context::withCancel(Context::background());
    Waiters w;
    // High priority puts waiter 0 at the front even if waiter 1 arrives earlier, so the release
    // would reach it first if its cancellation were not taken into account.
    w.start(io, pool, 0, ctx, AcquirePriority::high);
    w.start(io, pool, 1);
    ASSERT_TRUE(waitFor([&] { return stats(pool).waiting == 2; }));
    ctx->cancel();
    held->release();
    ASSERT_TRUE(waitFor([&] { return w.served() == 2; }));
    std::lock_guard lock(w.mutex);
    EXPECT_EQ(w.errors[0], "context canceled") << "round " << round;
    EXPECT_FALSE(w.held.count(0)) << "round " << round;
    ASSERT_TRUE(w.held[1]) << "round " << round;
    w.held[1].release();
    // The next round begins with an acquire that should find this connection idle, as in the first
    // round.
    ASSERT_TRUE(waitFor([&] { return stats(pool).idle == 1; }));
  }
  // After twenty rounds the pool still counts one connection, so none was lost or counted twice.
  EXPECT_EQ(stats(pool).total, 1);
}

TEST_F(PoolTest, AnEndedContextFailsAtOnceWithoutOpening) {
  // One of the two places stays free, so an acquire could open a connection here. The total
  // remaining 1 shows that the ended context was noticed before that.
  auto pool = makePool({.maxConns = 2});
  auto first = acquire(pool);
  ASSERT_TRUE(first.ok());
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  auto r = acquire(pool, ended);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "context canceled");
  EXPECT_EQ(stats(pool).total, 1);
}

TEST_F(PoolTest, AWaiterWhoseContextEndsLeavesTheQueue) {
  auto pool = makePool({.maxConns = 1});
  auto held = acquire(pool);
  ASSERT_TRUE(held.ok());
  auto ctx = Context::withCancel(Context::background());
  Waiters w;
  w.start(io, pool, 0, ctx);
  w.start(io, pool, 1);
  ASSERT_TRUE(waitFor([&] { return stats(pool).waiting == 2; }));
  ctx->cancel();
  EXPECT_EQ(stats(pool).waiting, 1);  // at once, whether or not its task has run yet
  ASSERT_TRUE(waitFor([&] { return w.served() == 1; }));
  held->release();
  ASSERT_TRUE(waitFor([&] { return w.served() == 2; }));
  std::lock_guard lock(w.mutex);
  EXPECT_EQ(w.errors[0], "context canceled");
  EXPECT_TRUE(w.held[1]);
}

// The opening goes on without the caller and the connection it makes lands idle.
TEST_F(PoolTest, CancelledAcquireWhileOpeningFailsAndTheConnectionLandsIdle) {
  SlowRefuser slow(1500ms);
  ConnSettings s = serverSettings();
  // Placed ahead of the real server, the slow host holds up the opening for about 1500 ms before
  // the next host is tried.
  s.hosts.insert(s.hosts.begin(), HostPort{"127.0.0.1", slow.port()});
  auto pool = makePool({.maxConns = 2}, s, /*start=*/false);
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto r = acquire(pool, ctx);
  auto took = std::chrono::steady_clock::now() - began;
  // Joined before the first ASSERT, since returning from the test with a joinable thread would end
  // the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "context canceled");
  // The cancel comes at about 200 ms and the slow host lets go at 1500 ms, so returning below 1400
  // ms means the acquire did not wait for the opening.
  EXPECT_LT(took, 1400ms);
  EXPECT_EQ(stats(pool).total, 1);  // still being opened
  ASSERT_TRUE(waitFor([&] { return stats(pool).idle == 1; }));
  EXPECT_EQ(stats(pool).total, 1);
  auto again = acquire(pool);
  ASSERT_TRUE(again.ok());
  // The connection left behind by the cancelled acquire serves this one, so no second is opened.
  EXPECT_EQ(stats(pool).total, 1);
  EXPECT_EQ(serverCount(), 1);
}

TEST_F(PoolTest, AFailedOpeningIsTheAcquirersErrorAndTheNextWaiterTriesItsOwn) {
  ConnSettings s = serverSettings();
  std::uint16_t port = testing::closedPort();
  s.hosts = {{"127.0.0.1", port}};
  // With one place, one waiter opens while the other queues. The second gets an error of its own
  // only if the failed opening frees the place and the waiter tries again.
  auto pool = makePool({.maxConns = 1}, s, /*start=*/false);
  Waiters w;
  w.start(io, pool, 0);
  w.start(io, pool, 1);
  ASSERT_TRUE(waitFor([&] { return w.served() == 2; }));
  const std::string want = "failed to connect to `host=127.0.0.1 user=" + s.user + " database=" + s.database +
                           "`: dial error (connection to server at \"127.0.0.1\", port " + std::to_string(port) +
                           " failed: Connection refused)";
  std::lock_guard lock(w.mutex);
  EXPECT_EQ(w.errors[0], want);
  EXPECT_EQ(w.errors[1], want);
  // A failed opening must give its place back, or a pool this small would stay full with no
  // connection.
  EXPECT_EQ(stats(pool).total, 0);
}

TEST_F(PoolTest, StartFailsWithTheConnectError) {
  ConnSettings s = serverSettings();
  s.database = "no_such_db_h4";
  // Created directly because makePool() expects start() to succeed.
  auto pool = Pool::create(io.executor(), s, {.maxConns = 2, .minConns = 2}, silentClientLog());
  auto r = io.run([&] { return pool->start(); });
  ASSERT_FALSE(r.ok());
  // 3D000 is the server's code for a database that does not exist. Only the code is compared, so
  // the rest of the message may change.
  EXPECT_NE(r.errorText().find("(SQLSTATE 3D000)"), std::string::npos) << r.errorText();
  EXPECT_EQ(stats(pool).total, 0);
}

TEST_F(PoolTest, MinimumIsOpenedAtStart) {
  auto pool = makePool({.maxConns = 4, .minConns = 3});
  EXPECT_EQ(stats(pool).total, 4);  // the minimum, then one more for the first listener
  EXPECT_EQ(stats(pool).idle, 4);
  EXPECT_EQ(serverCount(), 4);
}

TEST_F(PoolTest, ABrokenConnectionIsDestroyedAndItsPlaceGoesToAWaiter) {
  auto pool = makePool({.maxConns = 1});
  auto held = acquire(pool);
  ASSERT_TRUE(held.ok());
  std::uint32_t oldPid = (*held)->backendPid();
  Waiters w;
  w.start(io, pool, 0);
  ASSERT_TRUE(waitFor([&] { return stats(pool).waiting == 1; }));
  // The session dies while it is held, so it is the release that hands the pool a closed
  // connection.
  terminate(held->conn());
  held->release();
  ASSERT_TRUE(waitFor([&] { return w.served() == 1; }));
  std::lock_guard lock(w.mutex);
  ASSERT_TRUE(w.held[0]);
  // A different backend process proves that the waiter got a new connection and not the broken
  // one.
  EXPECT_NE(w.held[0]->backendPid(), oldPid);
  EXPECT_FALSE(w.held[0]->isClosed());
}

TEST_F(PoolTest, AConnectionReleasedInsideATransactionIsClosed) {
  auto pool = makePool({.maxConns = 2});
  auto held = acquire(pool);
  ASSERT_TRUE(held.ok());
  // BEGIN leaves the session inside an open transaction, which the next user must not inherit.
  ASSERT_TRUE(io.run([&] { return (*held)->execute(Context::background(), "BEGIN"); }).ok());
  held->release();
  ASSERT_TRUE(waitFor([&] { return stats(pool).total == 0; }));
  EXPECT_TRUE(waitFor([&] { return serverCount() == 0; }));
}

TEST_F(PoolTest, HealthCheckRestoresTheMinimumAfterADestroyedConnection) {
  auto pool = makePool({.maxConns = 2, .minConns = 2});
  auto held = acquire(pool);
  ASSERT_TRUE(held.ok());
  terminate(held->conn());
  held->release();
  // Destroyed at once; the check it asks for opens the replacement half a second later.
  ASSERT_TRUE(waitFor([&] { return stats(pool).total == 2 && stats(pool).idle == 2; }));
  EXPECT_EQ(serverCount(), 2);
}

TEST_F(PoolTest, ZeroLifetimeClosesIdleConnectionsButNeverAcquiredOnes) {
  auto pool = makePool({.maxConns = 2, .maxConnLifetime = 0ns, .healthCheckPeriod = 100ms});
  auto held = acquire(pool);
  ASSERT_TRUE(held.ok());
  auto idle = acquire(pool);
  ASSERT_TRUE(idle.ok());
  // Returned over its lifetime: destroyed by the release itself.
  idle->release();
  ASSERT_TRUE(waitFor([&] { return stats(pool).total == 1; }));
  // The held one outlives several checks and stays open.
  std::this_thread::sleep_for(500ms);
  // A statement is run because the total alone would not show that the session still works.
  auto r = io.run([&] { return (*held)->execute(Context::background(), "SELECT 1"); });
  EXPECT_TRUE(r.ok()) << r.errorText();
}

TEST_F(PoolTest, HealthCheckClosesExpiredIdleConnections) {
  auto pool = makePool({.maxConns = 2, .maxConnLifetime = 300ms, .healthCheckPeriod = 100ms});
  EXPECT_EQ(stats(pool).total, 1);
  // Nothing is acquired or released here, so the periodic check has to do the closing. With no
  // minimum given, the pool empties completely.
  ASSERT_TRUE(waitFor([&] { return stats(pool).total == 0; }));
  EXPECT_TRUE(waitFor([&] { return serverCount() == 0; }));
}

TEST_F(PoolTest, IdleTimeClosesDownToTheMinimum) {
  auto pool = makePool({.maxConns = 3, .minConns = 1, .maxConnIdleTime = 300ms, .healthCheckPeriod = 100ms});
  std::vector<PooledConn> held;
  for (int i = 0; i < 3; ++i) {
    auto r = acquire(pool);
    ASSERT_TRUE(r.ok());
    held.push_back(std::move(r).value());
  }
  // Destroying the handles gives the connections back, as release() does. The three turn idle
  // together and two of them must go.
  held.clear();
  ASSERT_TRUE(waitFor([&] { return stats(pool).total == 1; }));
  std::this_thread::sleep_for(600ms);  // several more checks: the minimum stays
  EXPECT_EQ(stats(pool).total, 1);
  EXPECT_EQ(serverCount(), 1);
}

// One row of the idle limit table: the pool's limits and the counts expected around giving
// connections back.
struct IdleLimitCase {
  const char* name;
  PoolLimits limits;
  int held;       // connections acquired together, then all given back
  int remaining;  // the pool's connections (and the server's sessions) after that
};

class PoolIdleLimit : public PoolTest, public ::testing::WithParamInterface<IdleLimitCase> {};

// The connections given back beyond the idle limit are closed at once, not after the idle time;
// the minimum stays, whatever the limit; without a limit every one stays idle.
TEST_P(PoolIdleLimit, ConnectionsBeyondTheIdleLimitCloseWhenGivenBack) {
  const IdleLimitCase& c = GetParam();
  auto pool = makePool(c.limits);
  std::vector<PooledConn> held;
  for (int i = 0; i < c.held; ++i) {
    auto r = acquire(pool);
    ASSERT_TRUE(r.ok()) << r.errorText();
    held.push_back(std::move(r).value());
  }
  // Holding them together forces a separate connection for each, so the number given back is
  // exactly c.held.
  EXPECT_EQ(stats(pool).total, c.held);
  held.clear();
  ASSERT_TRUE(waitFor([&] { return stats(pool).total == c.remaining; })) << stats(pool).total;
  EXPECT_EQ(stats(pool).idle, c.remaining);
  EXPECT_TRUE(waitFor([&] { return serverCount() == c.remaining; })) << serverCount();
  // Kept, not just late: the health check and the idle time (30 minutes) leave them.
  std::this_thread::sleep_for(300ms);
  // At a check every 100 ms, the pause leaves time for about three checks.
  EXPECT_EQ(stats(pool).total, c.remaining);
  // And the ones kept serve the next acquires.
  auto again = acquire(pool);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(stats(pool).total, c.remaining);
}

// Four connections are given back in each case, below the maximum of 5, so that cap plays no part.
// A limit of 1 closes three and a limit of 2 closes two. With a minimum of 3 above a limit of 1
// the minimum wins and one closes. Without a limit the four stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolIdleLimit,
    ::testing::Values(IdleLimitCase{"LimitOne", {.maxConns = 5, .maxIdleConns = 1, .healthCheckPeriod = 100ms}, 4, 1},
                      IdleLimitCase{"LimitTwo", {.maxConns = 5, .maxIdleConns = 2, .healthCheckPeriod = 100ms}, 4, 2},
                      IdleLimitCase{"MinimumAboveLimit",
                                    {.maxConns = 5, .minConns = 3, .maxIdleConns = 1, .healthCheckPeriod = 100ms},
                                    4,
                                    3},
                      IdleLimitCase{"NoLimit", {.maxConns = 5, .healthCheckPeriod = 100ms}, 4, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
