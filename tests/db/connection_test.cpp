// One libpq connection against the real server: opening, queries, notifications, failures, logging.
#include "db/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>

#include "pg_test_support.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Admin;
using testing::IoRunner;
using testing::serverSettings;
using testing::silentClientLog;

// Lets a test body read as straight-line code against the real server: each helper starts one
// coroutine of the connection on io, runs it to its end and hands back the result. Failures come
// back as values, so a test can check their exact text and fields. The parameterized suites
// further down derive from this fixture to share the helpers.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SERVER(); }

  // For tests that need a working connection. A failure is recorded here with its text and comes
  // back as null, so the caller must check the pointer with ASSERT_TRUE before using it.
  Connection::Ptr open(ConnSettings s, std::shared_ptr<const ClientLog> log = silentClientLog()) {
    auto r = io.run([&] { return Connection::open(io.executor(), s, log); });
    EXPECT_TRUE(r.ok()) << r.errorText();
    return r ? std::move(r).value() : nullptr;
  }
  // For tests that expect the opening to fail: nothing is recorded, and the caller gets the error
  // itself to compare.
  Result<Connection::Ptr> tryOpen(ConnSettings s) {
    return io.run([&] { return Connection::open(io.executor(), s, silentClientLog()); });
  }
  // The text and the context are taken by value and captured by reference. That holds because run
  // hands back the coroutine's result, so this frame outlives the call.
  DbResult<std::string> exec(Connection& c, std::string sql, Context::Ptr ctx = Context::background()) {
    return io.run([&] { return c.execute(ctx, sql); });
  }
  DbResult<Notification> wait(Connection& c, Context::Ptr ctx = Context::background()) {
    return io.run([&] { return c.waitForNotification(ctx); });
  }

  // The connections of a test run on this executor. As a fixture member it outlives the test
  // body's locals, so a connection held there is destroyed before it.
  IoRunner io;
};

// The tag is the server's completion message, not an echo of the text: in "SELECT 1" the number is
// the count of rows returned, while LISTEN has no count. The doubled quote in the LISTEN stands
// for one quote inside the channel's name. The status after BEGIN shows that the transaction state
// follows the server's replies.
TEST_F(ConnectionTest, ExecuteReturnsTheCommandTag) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  EXPECT_GT(c->backendPid(), 0u);
  EXPECT_EQ(c->transactionStatus(), TxStatus::idle);
  auto r = exec(*c, "SELECT 1");
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(*r, "SELECT 1");
  r = exec(*c, "LISTEN \"conn_test_a\"\"b\"");
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(*r, "LISTEN");
  r = exec(*c, "BEGIN");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(c->transactionStatus(), TxStatus::inTransaction);
}

// One failing statement and what the error value must hold. The name becomes part of the test's
// name, where GoogleTest accepts only letters, digits and underscores.
struct StatementErrorCase {
  std::string name;
  std::string sql;
  std::string text;  // as logged
  std::string sqlstate;
};

// Takes the server helpers from the fixture and the case from the parameter interface, so each
// case runs on a connection of its own.
class StatementErrorTest : public ConnectionTest, public ::testing::WithParamInterface<StatementErrorCase> {};

// The server's fields travel in the error value beside the text, and the session goes on.
TEST_P(StatementErrorTest, CarriesSeverityAndSqlstateAndKeepsTheConnection) {
  const StatementErrorCase& c = GetParam();
  auto conn = open(serverSettings());
  ASSERT_TRUE(conn);
  auto r = exec(*conn, c.sql);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), c.text);
  EXPECT_EQ(r.error().severity, "ERROR");
  EXPECT_EQ(r.error().sqlstate, c.sqlstate);
  EXPECT_FALSE(conn->isClosed());
  // No transaction block was open, so the failed statement ends its own implicit transaction and
  // the session is idle again rather than in a failed transaction.
  EXPECT_EQ(conn->transactionStatus(), TxStatus::idle);
  auto after = exec(*conn, "SELECT 1");
  EXPECT_TRUE(after.ok()) << after.errorText();
}

// The cases fail at different stages: in the check of the text's encoding (22021), in the parser
// (42601), in name lookup (42P01) and while running (22012, P0002). For the empty identifier the
// server quotes the offending token, itself two quotes, which makes four in a row in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatementErrorTest,
    ::testing::Values(
        StatementErrorCase{"syntax_error", "SELEC 1", "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)",
                           "42601"},
        StatementErrorCase{"zero_length_identifier", "LISTEN \"\"",
                           "ERROR: zero-length delimited identifier at or near \"\"\"\" (SQLSTATE 42601)", "42601"},
        StatementErrorCase{"invalid_byte_sequence", "LISTEN \"a\xff\"",
                           "ERROR: invalid byte sequence for encoding \"UTF8\": 0xff (SQLSTATE 22021)", "22021"},
        StatementErrorCase{"division_by_zero", "SELECT 1 / 0", "ERROR: division by zero (SQLSTATE 22012)", "22012"},
        StatementErrorCase{"undefined_table", "SELECT * FROM conn_test_no_such_table",
                           "ERROR: relation \"conn_test_no_such_table\" does not exist (SQLSTATE 42P01)", "42P01"},
        StatementErrorCase{"raised_with_a_code", "DO $$ BEGIN RAISE EXCEPTION 'no way' USING ERRCODE = 'P0002'; END $$",
                           "ERROR: no way (SQLSTATE P0002)", "P0002"}),
    [](const auto& info) { return info.param.name; });

// With prefer, TLS is asked for first and a plain session is accepted when the server declines.
// The query shows that the session is usable after that negotiation, not merely connected.
TEST_F(ConnectionTest, PreferFallsBackToPlainWhenTheServerHasNoTls) {
  ConnSettings s = serverSettings();
  s.sslmode = "prefer";
  auto c = open(s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(exec(*c, "SELECT 1").ok());
}

// Each admin query commits by itself, so the three arrive in the order of their commits. A NOTIFY
// without a payload must give an empty string, not a missing one, and the doubled quote in the SQL
// literal arrives as a single quote while the backslash stays as it is.
TEST_F(ConnectionTest, NotificationsKeepOrderAndPayloadsExactly) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_test_orders").ok());
  Admin admin;
  admin.query("NOTIFY conn_test_orders");
  admin.query("SELECT pg_notify('conn_test_orders', 'a\"b''c\\d')");
  admin.query("SELECT pg_notify('conn_test_orders', 'third')");
  std::vector<std::string> payloads;
  for (int i = 0; i < 3; ++i) {
    auto n = wait(*c);
    ASSERT_TRUE(n.ok()) << n.errorText();
    EXPECT_EQ(n->channel, "conn_test_orders");
    // The pid names the session that sent the notification, not the one that receives it.
    EXPECT_EQ(n->pid, static_cast<std::uint32_t>(admin.backendPid()));
    ASSERT_TRUE(n->payload);
    payloads.push_back(*n->payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"", "a\"b'c\\d", "third"}));
}

// Far more than one read takes: the waits must drain libpq's and TLS's buffers, not only the socket's.
TEST_F(ConnectionTest, ABurstOfLargeNotificationsArrivesWholeAndInOrder) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_test_big").ok());
  Admin admin;
  // One statement sends about 2.4 MB, all delivered at its commit. Each payload is a number, a
  // colon and 7900 letters, at most 7904 bytes, which stays under the server's limit of 8000. For
  // i = 1 it is "1:" and 7900 times 'B' (65 + 1), so 7902 bytes; for i = 26 the letter is 'A'
  // again.
  admin.query(
      "SELECT pg_notify('conn_test_big', i || ':' || repeat(chr(65 + i % 26), 7900)) FROM generate_series(1, 300) i");
  for (int i = 1; i <= 300; ++i) {
    auto n = wait(*c);
    ASSERT_TRUE(n.ok()) << n.errorText();
    std::string head = std::to_string(i) + ":";
    ASSERT_EQ(n->payload->substr(0, head.size()), head);
    ASSERT_EQ(n->payload->size(), head.size() + 7900);
    // The last letter is checked as well as the head and the size, so a payload put together from
    // pieces of two neighbours would show.
    ASSERT_EQ(n->payload->back(), static_cast<char>('A' + i % 26));
  }
}

TEST_F(ConnectionTest, NotificationsArrivingDuringExecuteComeFirstEvenAfterTheContextEnded) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_test_jobs").ok());
  // The session's own notifications reach it at commit, inside the reply to this query.
  ASSERT_TRUE(exec(*c, "SELECT pg_notify('conn_test_jobs', 'one'); SELECT pg_notify('conn_test_jobs', 'two')").ok());
  Admin admin;
  admin.query("NOTIFY conn_test_jobs, 'three'");
  // The context is over before the wait begins. The wait must still hand out "one", because that
  // payload came in with the reply above: what has been received goes before the check of the
  // context. With nothing received, the same call fails, as the next test shows.
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  auto first = wait(*c, ended);
  ASSERT_TRUE(first.ok()) << first.errorText();
  EXPECT_EQ(*first->payload, "one");
  // A session that listens to a channel it notifies gets its own notifications too, with its own
  // pid.
  EXPECT_EQ(first->pid, c->backendPid());
  auto second = wait(*c);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second->payload, "two");
  auto third = wait(*c);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third->payload, "three");
}

// Two ways for a context to end a wait, told apart by their texts: it was over before the wait
// began, or it ended while the wait was blocked. Neither may cost the connection, since no
// statement is in flight and nothing of a reply is left unread.
TEST_F(ConnectionTest, CancelledWaitLeavesTheConnectionUsable) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_test_later").ok());
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  auto early = wait(*c, ended);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.errorText(), "timeout: context already done: context canceled");

  auto ctx = Context::withCancel(Context::background());
  // The delay lets the wait begin first; a cancel before it would give the "already done" text
  // instead. The thread holds its own reference to the context.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto late = wait(*c, ctx);
  canceller.join();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.errorText(), "timeout: context canceled");
  EXPECT_FALSE(c->isClosed());
  EXPECT_FALSE(c->busy());

  Admin admin;
  // Sent after both failed waits: its arrival shows that the LISTEN is still in force and that the
  // abandoned waits left no state behind that swallows the next notification.
  admin.query("NOTIFY conn_test_later, 'still here'");
  auto n = wait(*c);
  ASSERT_TRUE(n.ok()) << n.errorText();
  EXPECT_EQ(*n->payload, "still here");
  EXPECT_EQ(*exec(*c, "SELECT 1"), "SELECT 1");
}

// A caller may race the wait against something else with the awaitable operators.
TEST_F(ConnectionTest, AWaitCancelledByAnAwaitableOperatorLeavesTheConnectionUsable) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_test_raced").ok());
  // The result's index tells which side finished: 0 for the notification, 1 for the timer. The
  // operator cancels the loser and waits for it to unwind before it completes, so the connection
  // can be checked for busy right after. The tuple form makes the timer report its error code as a
  // value instead of throwing.
  auto which = io.run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto r = co_await (c->waitForNotification(Context::background()) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index();
  });
  EXPECT_EQ(which, 1u);
  EXPECT_FALSE(c->isClosed());
  EXPECT_FALSE(c->busy());
  Admin admin;
  admin.query("NOTIFY conn_test_raced, 'after'");
  auto n = wait(*c);
  ASSERT_TRUE(n.ok()) << n.errorText();
  EXPECT_EQ(*n->payload, "after");
}

TEST_F(ConnectionTest, TerminatedBackendEndsTheWaitWithTheServersFatalError) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_test_gone").ok());
  // Read before the thread starts, so the thread works with a copy and leaves the connection to
  // the waiting side.
  std::uint32_t pid = c->backendPid();
  std::thread killer([pid] {
    Admin admin;
    // Only once the backend sits idle does the FATAL arrive outside a query.
    testing::waitFor(
        [&] { return admin.query("SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "idle"; });
    admin.query("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  });
  auto n = wait(*c);
  killer.join();
  ASSERT_FALSE(n.ok());
  const std::string kFatal = "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)";
  // The FATAL comes through the notice receiver, outside any result.
  EXPECT_EQ(n.errorText(), kFatal);
  EXPECT_EQ(n.error().severity, "FATAL");
  EXPECT_EQ(n.error().sqlstate, "57P01");
  EXPECT_TRUE(c->isClosed());
  // A call on the closed connection repeats the error that ended it, fields included, so a caller
  // that comes late still learns the cause.
  auto again = exec(*c, "SELECT 1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.errorText(), kFatal);
  EXPECT_EQ(again.error().severity, "FATAL");
  EXPECT_EQ(again.error().sqlstate, "57P01");
}

TEST_F(ConnectionTest, TerminationDuringAQueryIsItsError) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  Admin admin;
  std::uint32_t pid = c->backendPid();
  // The kill waits until the server shows the backend as active, so that it strikes the running
  // sleep and not the idle session before it. The join further down comes before admin and pid go
  // out of scope, which the captures by reference need.
  std::thread killer([&] {
    testing::waitFor([&] {
      return admin.query("SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "active";
    });
    admin.query("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  });
  auto r = exec(*c, "SELECT pg_sleep(60)");
  killer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
  EXPECT_EQ(r.error().severity, "FATAL");
  EXPECT_EQ(r.error().sqlstate, "57P01");
  EXPECT_TRUE(c->isClosed());
}

// Unlike a wait, a statement cannot just be dropped: its reply is still owed by the server and
// would be read as the answer to the next one. So the end of the context here closes the
// connection, where a cancelled wait keeps it.
TEST_F(ConnectionTest, ContextEndDuringExecuteClosesTheConnection) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto r = exec(*c, "SELECT pg_sleep(60)", ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "timeout: context canceled");
  // A failure in the client has no server fields to carry.
  EXPECT_EQ(r.error().severity, "");
  EXPECT_EQ(r.error().sqlstate, "");
  EXPECT_TRUE(c->isClosed());
}

TEST_F(ConnectionTest, RuntimeParametersReachTheServerEscaped) {
  ConnSettings s = serverSettings();
  // In C++ escapes each value has one backslash, beside blanks and, in the second, quotes. These
  // are the characters that would split or change a value passed on without escaping. A parameter
  // name with a dot is accepted by the server without being declared.
  s.runtimeParams = {{"application_name", "tolvane test \\ app"}, {"tolvane.note", "a b\\c 'd'"}};
  // The settings are the one source: libpq's own reading of PGAPPNAME must not win.
  setenv("PGAPPNAME", "from_the_environment", 1);
  auto c = open(s);
  // Removed before the assertion below can leave the test, so that later tests in this process do
  // not inherit it.
  unsetenv("PGAPPNAME");
  ASSERT_TRUE(c);
  Admin admin;
  std::string pid = std::to_string(c->backendPid());
  // Asked through a second session, so the answer is what the server recorded and not what the
  // client believes it sent.
  EXPECT_EQ(admin.query("SELECT application_name FROM pg_stat_activity WHERE pid = " + pid), "tolvane test \\ app");
  // The value arrives whole, blank, backslash and quotes included, or the block raises.
  auto r = exec(*c, R"sql(DO $$ BEGIN IF current_setting('tolvane.note') <> 'a b\c ''d''' THEN
                   RAISE EXCEPTION 'got %', current_setting('tolvane.note'); END IF; END $$)sql");
  EXPECT_TRUE(r.ok()) << r.errorText();
}

TEST_F(ConnectionTest, UnixSocketDirectoryAsHost) {
  Admin admin;
  std::string dirs = admin.query("SHOW unix_socket_directories");
  // The setting is a list separated by commas: "/tmp, /var/run" gives "/tmp". With a single entry
  // find returns npos, and substr then takes the whole string. An entry that does not begin with a
  // slash is no directory path and skips the test.
  std::string dir = dirs.substr(0, dirs.find(','));
  if (dir.empty() || dir[0] != '/') GTEST_SKIP() << "the server has no socket directory";
  ConnSettings s = serverSettings();
  // A host that begins with a slash is taken as the directory of the server's socket; the port
  // stays, since it is part of the socket file's name.
  s.hosts[0].host = dir;
  s.sslmode = "prefer";  // one plain attempt: TLS does not apply to a socket
  auto c = open(s);
  ASSERT_TRUE(c);
  // The server has no client address for a session over a Unix socket, so NULL here shows that the
  // connection did not go over TCP.
  EXPECT_EQ(
      admin.query("SELECT client_addr IS NULL FROM pg_stat_activity WHERE pid = " + std::to_string(c->backendPid())),
      "t");
}

TEST_F(ConnectionTest, RequireAgainstAServerWithoutTlsIsATlsError) {
  Admin admin;
  if (admin.query("SHOW ssl") != "off") GTEST_SKIP() << "the server offers TLS";
  ConnSettings s = serverSettings();
  s.sslmode = "require";
  auto r = tryOpen(s);
  ASSERT_FALSE(r.ok());
  // Only the fixed parts are compared, since the address and the port of the server stand between
  // them.
  EXPECT_NE(r.errorText().find("`: tls error (connection to server at "), std::string::npos) << r.errorText();
  EXPECT_NE(r.errorText().find("failed: server does not support SSL, but SSL was required)"), std::string::npos)
      << r.errorText();
}

TEST_F(ConnectionTest, UnreachableServerGivesTheExactConnectError) {
  ConnSettings s = serverSettings();
  // A loopback port with no listener refuses at once, so the failure is a dial error with a fixed
  // text rather than a timeout.
  std::uint16_t port = testing::closedPort();
  s.hosts = {{"127.0.0.1", port}};
  s.sslmode = "prefer";  // two attempts; the error is the last one's (plain)
  auto r = tryOpen(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "failed to connect to `host=127.0.0.1 user=" + s.user + " database=" + s.database +
                               "`: dial error (connection to server at \"127.0.0.1\", port " + std::to_string(port) +
                               " failed: Connection refused)");
}

TEST_F(ConnectionTest, UnknownHostIsAResolvingError) {
  ConnSettings s = serverSettings();
  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on a
  // machine with or without a network.
  s.hosts = {{"no-such-host.invalid", 5432}};
  auto r = tryOpen(s);
  ASSERT_FALSE(r.ok());
  // An rfind from position 0 that returns 0 means "starts with". The text is compared up to the
  // lookup's own reason, whose wording differs between systems.
  EXPECT_EQ(r.errorText().rfind("failed to connect to `host=no-such-host.invalid user=" + s.user + " database=" +
                                    s.database + "`: hostname resolving error (lookup no-such-host.invalid: ",
                                0),
            0u)
      << r.errorText();
}

TEST_F(ConnectionTest, AFailedHostMovesOnToTheNext) {
  ConnSettings s = serverSettings();
  // The closed port goes in front, so the opening must fail there before it reaches the real
  // server. A dial error moves the search on, while a refusal by a server ends it, as the login
  // tests below show.
  s.hosts.insert(s.hosts.begin(), HostPort{"127.0.0.1", testing::closedPort()});
  auto c = open(s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(exec(*c, "SELECT 1").ok());
}

TEST_F(ConnectionTest, HostNamesResolveToAddresses) {
  ConnSettings s = serverSettings();
  // The name replaces the address only where that address is the loopback one; for a server
  // elsewhere localhost would point to a different machine.
  if (s.hosts[0].host != "127.0.0.1") GTEST_SKIP() << "the server is not on 127.0.0.1";
  s.hosts[0].host = "localhost";
  auto c = open(s);
  ASSERT_TRUE(c);
}

// A server that accepts and then says nothing: only the opening's own timer ends the wait.
TEST_F(ConnectionTest, SilentServerTimesOutAfterConnectTimeout) {
  asio::io_context io2;
  // Port 0 lets the system choose a free one. Nothing accepts here and io2 is not run: the system
  // completes the TCP handshake for a listening socket by itself, so the client connects and then
  // waits for a first byte that does not come.
  asio::ip::tcp::acceptor silent(io2, {asio::ip::make_address("127.0.0.1"), 0});
  ConnSettings s = serverSettings();
  s.hosts = {{"127.0.0.1", silent.local_endpoint().port()}};
  s.connectTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto r = tryOpen(s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "failed to connect to `host=127.0.0.1 user=" + s.user + " database=" + s.database +
                               "`: timeout (the opening took longer than 1 s)");
  // The lower bound leaves some room below the second for clock differences, and the upper one is
  // wide so that a loaded machine does not fail the test.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 30s);
}

// A login that the server itself turns down. An empty user or database leaves the test server's
// own value in place, so each case changes one thing.
struct RefusalCase {
  std::string name;
  std::string user;      // empty: the test server's
  std::string database;  // empty: the test server's
  std::string expected;  // the detail, after "server error ("
};

class LoginRefusalTest : public ConnectionTest, public ::testing::WithParamInterface<RefusalCase> {};

// The refusal ends the search: the unreachable second host is never tried, so the error
// stays the server's instead of turning into a dial error.
TEST_P(LoginRefusalTest, EndsTheSearchAtOnce) {
  const RefusalCase& c = GetParam();
  ConnSettings s = serverSettings();
  if (!c.user.empty()) s.user = c.user;
  if (!c.database.empty()) s.database = c.database;
  s.hosts.push_back({"127.0.0.1", testing::closedPort()});
  auto r = tryOpen(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "failed to connect to `host=" + s.hosts[0].host + " user=" + s.user +
                               " database=" + s.database + "`: server error (" + c.expected + ")");
}

// The no_role case depends on the server letting local users in without a password: where one is
// asked for, PostgreSQL answers for a missing role with a password failure instead of this text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRefusalTest,
    ::testing::Values(RefusalCase{"no_database", "", "no_such_db_h4",
                                  "FATAL: database \"no_such_db_h4\" does not exist (SQLSTATE 3D000)"},
                      RefusalCase{"no_role", "no_such_role_h4", "",
                                  "FATAL: role \"no_such_role_h4\" does not exist (SQLSTATE 28000)"}),
    [](const auto& info) { return info.param.name; });

// One connection goes through a notice, a good statement, a failed one and its close, and a second
// opening fails, so that each kind of line is written once. Client lines pass two gates, the
// client threshold taken from the configured level and the logger's own level; the next test
// changes the first alone.
TEST_F(ConnectionTest, ClientLogLinesAtTheDebugThreshold) {
  testing::PipeCapture out;
  Logger logger(out.writeFd(), Level::Info);
  auto log = std::make_shared<const ClientLog>(logger, clientThreshold(Level::Trace));
  auto c = open(serverSettings(), log);
  ASSERT_TRUE(c);
  std::string pid = std::to_string(c->backendPid());
  ASSERT_TRUE(exec(*c, "DO $$ BEGIN RAISE NOTICE 'hello %', 1; END $$").ok());
  ASSERT_FALSE(exec(*c, "SELEC").ok());
  // Closed explicitly, so that its log line is in the pipe before the text is read.
  io.run([&] { return c->close(); });
  ConnSettings bad = serverSettings();
  bad.hosts = {{"127.0.0.1", testing::closedPort()}};
  (void)io.run([&] { return Connection::open(io.executor(), bad, log); });

  std::string text = out.drain();
  const std::string host = serverSettings().hosts[0].host;
  // Each piece is looked for by itself, without regard to order. The line of a successful Exec is
  // checked in two pieces, because the measured time between them differs from run to run.
  for (const std::string& want : {
           std::string(" level=info msg=\"Dialing PostgreSQL server\" host=") + host + "\n",
           std::string(" level=info msg=\"hello 1\" code=00000 pid=") + pid + " severity=NOTICE\n",
           std::string(" level=info msg=Exec args=\"[]\" commandTag=DO fields.time="),
           std::string(" pid=") + pid + " sql=\"DO $$ BEGIN RAISE NOTICE 'hello %', 1; END $$\"\n",
           std::string(" level=error msg=Exec args=\"[]\" err=\"ERROR: syntax error at or near \\\"SELEC\\\" "
                       "(SQLSTATE 42601)\" fields.time="),
           std::string(" level=info msg=\"closed connection\" pid=") + pid + "\n",
           std::string(" level=error msg=\"connect failed\" err=\"failed to connect to `host=127.0.0.1 user="),
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << text;
  }
}

// The same logger with the client threshold of the default level: a warning, a failed statement
// and the close all stay out of the log. The failure still reaches the caller as an error value.
TEST_F(ConnectionTest, ClientLogWritesNothingAtTheDefaultThreshold) {
  testing::PipeCapture out;
  Logger logger(out.writeFd(), Level::Info);
  auto log = std::make_shared<const ClientLog>(logger, clientThreshold(Level::Info));
  auto c = open(serverSettings(), log);
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "DO $$ BEGIN RAISE WARNING 'loud'; END $$").ok());
  ASSERT_FALSE(exec(*c, "SELEC").ok());
  io.run([&] { return c->close(); });
  EXPECT_EQ(out.drain(), "");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Payloads become WebSocket text frames, which must be UTF-8 whatever the database's encoding.
TEST_F(ConnectionTest, PayloadsArriveAsUtf8FromADatabaseInAnotherEncoding) {
  Admin().ensureDatabase("conn_test_latin1", "LATIN1");
  ConnSettings s = serverSettings();
  s.database = "conn_test_latin1";
  auto c = open(s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_test_enc").ok());
  std::string port = std::to_string(s.hosts[0].port);
  std::string info = "host=" + s.hosts[0].host + " port=" + port + " user=" + s.user +
                     " dbname=conn_test_latin1 sslmode=disable client_encoding=UTF8";
  // This session declares UTF8, so the server turns the two bytes c3 a9 into the single byte e9 of
  // LATIN1 on the way in. The listening connection must get them back as c3 a9, which needs a
  // client encoding of UTF8 on its side too.
  PGconn* sender = PQconnectdb(info.c_str());
  ASSERT_EQ(PQstatus(sender), CONNECTION_OK) << PQerrorMessage(sender);
  PQclear(PQexec(sender, "SELECT pg_notify('conn_test_enc', 'caf\xc3\xa9')"));
  PQfinish(sender);
  auto n = wait(*c);
  ASSERT_TRUE(n.ok()) << n.errorText();
  EXPECT_EQ(*n->payload, "caf\xc3\xa9");
}

}  // namespace
}  // namespace tolvane

#include "db/listen_batch.h"
#include "fanout/listener.h"

namespace tolvane {
namespace {

using testing::listeningOn;

// The order in which the server lists a session's channels is not promised, so both sides of a
// comparison are sorted first.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The client log at the debug threshold: one "Exec" line per round trip.
struct ExecCounter {
  ExecCounter()
      : logger(out.writeFd(), Level::Info),
        log(std::make_shared<const ClientLog>(logger, clientThreshold(Level::Trace))) {}
  // The round trips since the last call.
  std::size_t count() {
    // The count relies on drain giving the whole text from the start, not just what is new. With
    // one line at the first call and three at the second, the results are 1 and 3 - 1 = 2.
    std::string text = out.drain();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(" msg=Exec ", at)) != std::string::npos; ++at) ++n;
    std::size_t since = n - counted;
    counted = n;
    return since;
  }
  std::size_t counted = 0;
  // The order of these members matters: they are constructed as declared, the logger writes to the
  // pipe's descriptor, and the log is built on the logger.
  testing::PipeCapture out;
  Logger logger;
  std::shared_ptr<const ClientLog> log;
};

TEST_F(ConnectionTest, ListenAllListensToEveryNameInOneRoundTrip) {
  ExecCounter execs;
  auto c = open(serverSettings(), execs.log);
  ASSERT_TRUE(c);
  // The length 15 is given because a plain literal would end at the NUL byte. The last name has 11
  // + 70 = 81 bytes, over the server's limit of 63, and the one with the semicolon would run as a
  // second statement if it were not quoted.
  std::vector<std::string> names = {"conn_batch_Orders", "conn_batch_a\"b", std::string("conn_batch_n\0ul", 15),
                                    "conn_batch.dots; LISTEN x", "conn_batch_" + std::string(70, 'z')};
  for (int i = 0; i < 300; ++i) names.push_back("conn_batch_" + std::to_string(i));
  auto r = io.run([&] { return listenAll(*c, Context::background(), names, isNameError); });
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(execs.count(), 1u);
  // As the server keeps them: without NUL bytes, cut at 63 bytes, everything else as given.
  std::vector<std::string> want = names;
  want[2] = "conn_batch_nul";
  want[4] = want[4].substr(0, 63);
  EXPECT_EQ(listeningOn(io, *c), sorted(want));

  Admin admin;
  admin.query("SELECT pg_notify('conn_batch_a\"b', 'quoted')");
  auto n = wait(*c);
  ASSERT_TRUE(n.ok()) << n.errorText();
  EXPECT_EQ(n->channel, "conn_batch_a\"b");
  EXPECT_EQ(*n->payload, "quoted");

  // Discards the lines logged since the last count, so that the next count covers the UNLISTEN
  // round trip alone.
  execs.count();
  auto u = io.run([&] {
    // The first 300 of 305 names: the five special ones and the numbers 0 to 294. They are passed
    // as first given, NUL byte and 81 bytes included, so UNLISTEN must reach the same shortened
    // channels as LISTEN did. The numbers 295 to 299 remain.
    return unlistenAll(*c, Context::background(), std::vector<std::string>(names.begin(), names.begin() + 300));
  });
  ASSERT_TRUE(u.ok()) << u.errorText();
  EXPECT_EQ(execs.count(), 1u);
  EXPECT_EQ(listeningOn(io, *c), sorted(std::vector<std::string>(want.begin() + 300, want.end())));
}

// Where bad names stand in a batch and how the server refuses them. PrintTo keeps GoogleTest's
// output to the case's name, since a bad name may hold bytes that do not print.
struct RefusalBatchCase {
  std::string name;
  std::vector<std::size_t> refusedAt;  // indices of bad names among kBatchSize
  std::string badName;                 // what stands there
  std::string sqlstate;
  friend void PrintTo(const RefusalBatchCase& c, std::ostream* os) { *os << c.name; }
};

constexpr std::size_t kBatchSize = 40;

class ListenAllRefusalTest : public ConnectionTest, public ::testing::WithParamInterface<RefusalBatchCase> {};

// A refused name fails the whole text before any of it runs, and a failed text undoes the
// LISTENs before it: every good name must be listened to all the same, and only the bad ones
// reported, each with the server's own error.
TEST_P(ListenAllRefusalTest, ListensToTheOthersAndReportsEachRefusedName) {
  const RefusalBatchCase& tc = GetParam();
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  std::vector<std::string> names, good;
  // Builds the batch and, beside it, the list of names that must survive. For refusedAt {2, 31}
  // that leaves 38 good names, and the call must report exactly the indices 2 and 31, in rising
  // order.
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    bool bad = std::find(tc.refusedAt.begin(), tc.refusedAt.end(), i) != tc.refusedAt.end();
    names.push_back(bad ? tc.badName : "conn_refusal_" + std::to_string(i));
    if (!bad) good.push_back(names.back());
  }
  auto r = io.run([&] { return listenAll(*c, Context::background(), names, isNameError); });
  ASSERT_TRUE(r.ok()) << r.errorText();
  std::vector<std::size_t> at;
  for (const RefusedName& refused : *r) {
    at.push_back(refused.index);
    EXPECT_EQ(refused.error.sqlstate, tc.sqlstate);
    EXPECT_EQ(refused.error.severity, "ERROR");
  }
  EXPECT_EQ(at, tc.refusedAt);
  EXPECT_FALSE(c->isClosed());
  EXPECT_EQ(listeningOn(io, *c), sorted(good));
}

// The positions cover both ends, the middle, neighbours and a batch with no good name. Two NUL
// bytes count as an empty name because the NULs are dropped before the server sees them. The byte
// c3 opens a two-byte character that the closing quote cuts short, hence 22021 and not a syntax
// error.
INSTANTIATE_TEST_SUITE_P(Cases, ListenAllRefusalTest,
                         ::testing::Values(RefusalBatchCase{"empty_name_first", {0}, "", "42601"},
                                           RefusalBatchCase{"empty_name_in_the_middle", {17}, "", "42601"},
                                           RefusalBatchCase{"empty_name_last", {kBatchSize - 1}, "", "42601"},
                                           RefusalBatchCase{"only_nul_bytes", {5}, std::string("\0\0", 2), "42601"},
                                           RefusalBatchCase{"invalid_byte_sequence", {3}, "conn_refusal_\xff", "22021"},
                                           RefusalBatchCase{"two_apart", {2, 31}, "", "42601"},
                                           RefusalBatchCase{"two_adjacent", {20, 21}, "conn_\xc3", "22021"},
                                           RefusalBatchCase{"all_of_them",
                                                            [] {
                                                              std::vector<std::size_t> all(kBatchSize);
                                                              for (std::size_t i = 0; i < kBatchSize; ++i) all[i] = i;
                                                              return all;
                                                            }(),
                                                            "", "42601"}),
                         [](const auto& info) { return info.param.name; });

// A failure the caller does not count as a name's ends the call with that error at once.
TEST_F(ConnectionTest, ListenAllStopsAtAFailureThatIsNotAboutAName) {
  ExecCounter execs;
  auto c = open(serverSettings(), execs.log);
  ASSERT_TRUE(c);
  std::vector<std::string> names = {"conn_other_a", "", "conn_other_b"};
  // The predicate decides which errors are blamed on a name. This one denies all, so the syntax
  // error of the empty name ends the call after one round trip, and not even the good name in
  // front of it is listened to.
  auto r = io.run([&] { return listenAll(*c, Context::background(), names, [](const DbError&) { return false; }); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sqlstate, "42601");
  EXPECT_EQ(execs.count(), 1u);
  EXPECT_EQ(listeningOn(io, *c), std::vector<std::string>{});
}

TEST_F(ConnectionTest, AWakeWithNoWaitIsKeptForTheNextWaitAndOnlyOnce) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_wake_kept").ok());
  c->wake();
  // A result that is ok but holds no notification means that a wake ended the wait. The wake came
  // before there was a wait to end, so it must have been remembered.
  auto woken = io.run([&] { return c->waitForNotificationOrWake(Context::background()); });
  ASSERT_TRUE(woken.ok()) << woken.errorText();
  EXPECT_FALSE(woken->has_value());
  // Consumed: the next wait blocks until its context ends.
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto blocked = io.run([&] { return c->waitForNotificationOrWake(ctx); });
  canceller.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.errorText(), "timeout: context canceled");
  // A notification already received goes before a wake.
  Admin admin;
  admin.query("NOTIFY conn_wake_kept, 'first'");
  ASSERT_TRUE(exec(*c, "SELECT 1").ok());  // the notification arrives with this reply
  // Now a received notification and a wake are both pending. The notification comes out first, and
  // the wake is not lost by that: the wait after it returns empty.
  c->wake();
  auto first = io.run([&] { return c->waitForNotificationOrWake(Context::background()); });
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(*(*first)->payload, "first");
  auto then = io.run([&] { return c->waitForNotificationOrWake(Context::background()); });
  ASSERT_TRUE(then.ok());
  EXPECT_FALSE(then->has_value());
}

// The owner waits for notifications; another thread asks it, again and again, to LISTEN to more
// names, as a listener that serves many channels is asked. Every notification of the busy channel
// arrives once and in order through it all, and every name asked for is listened to.
TEST_F(ConnectionTest, WakesLetTheOwnerRunBatchesWhileNotificationsFlowWithNoneLostOrReordered) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_wake_busy").ok());
  constexpr int kSent = 3000;
  constexpr int kBatches = 60;
  std::mutex mutex;
  std::vector<std::vector<std::string>> asked;  // batches asked for, taken by the owner
  std::atomic<bool> senderDone{false};
  std::thread sender([&] {
    Admin admin;
    // Sixty statements of fifty numbers each: 0 to 49, then 50 to 99, up to 2999. Numbers that
    // rise without a gap make a lost, doubled or swapped notification visible at its position.
    for (int i = 0; i < kSent; i += 50) {
      admin.query("SELECT pg_notify('conn_wake_busy', s::text) FROM generate_series(" + std::to_string(i) + ", " +
                  std::to_string(i + 49) + ") s");
    }
    senderDone = true;
  });
  std::thread asker([&] {
    for (int b = 0; b < kBatches; ++b) {
      {
        std::lock_guard lock(mutex);
        // The names are stored before the wake. The other way round, the owner could wake, find
        // nothing and go back to waiting with the batch still there.
        asked.push_back({"conn_wake_" + std::to_string(b) + "_x", "conn_wake_" + std::to_string(b) + "_y"});
      }
      c->wake();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<int> got;
  std::vector<std::string> listened;
  std::size_t wakes = 0;
  // This coroutine is the connection's one user while the threads run; the asker touches it
  // through wake alone. So notifications that come in during a LISTEN are kept by the connection
  // and handed out by later waits.
  io.run([&]() -> asio::awaitable<void> {
    while (got.size() < static_cast<std::size_t>(kSent)) {
      DbResult<std::optional<Notification>> n = co_await c->waitForNotificationOrWake(Context::background());
      if (!n) {
        ADD_FAILURE() << n.errorText();
        co_return;
      }
      if (n->has_value()) {
        got.push_back(std::stoi(*(*n)->payload));
        continue;
      }
      ++wakes;
      std::vector<std::vector<std::string>> batches;
      {
        std::lock_guard lock(mutex);
        // Takes every batch asked for so far and gives up the lock before the round trip. Wakes
        // and batches need not match one to one: a single wake may stand for several batches, and
        // a later one may find the list empty, in which case listenAll gets no names and must
        // still succeed.
        batches.swap(asked);
      }
      std::vector<std::string> names;
      for (auto& batch : batches) names.insert(names.end(), batch.begin(), batch.end());
      auto r = co_await listenAll(*c, Context::background(), names, isNameError);
      if (!r) ADD_FAILURE() << r.errorText();
      listened.insert(listened.end(), names.begin(), names.end());
    }
  });
  sender.join();
  asker.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSent));
  for (int i = 0; i < kSent; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i) << "at " << i;
  EXPECT_GT(wakes, 0u);
  // Batches asked for after the last notification arrived are taken by one more wait.
  if (listened.size() < 2 * kBatches) {
    // Names still missing mean that a batch was stored after the owner last took the list. Its
    // wake came later still, so it is pending and this wait returns at once without a
    // notification. Both threads have been joined, so asked is read without the lock.
    auto last = io.run([&] { return c->waitForNotificationOrWake(Context::background()); });
    ASSERT_TRUE(last.ok() && !last->has_value());
    for (auto& batch : asked) {
      auto r = io.run([&] { return listenAll(*c, Context::background(), batch, isNameError); });
      ASSERT_TRUE(r.ok());
      listened.insert(listened.end(), batch.begin(), batch.end());
    }
  }
  listened.push_back("conn_wake_busy");
  EXPECT_EQ(listeningOn(io, *c), sorted(listened));
}

// A wait that does not take wakes is not ended by one.
TEST_F(ConnectionTest, APlainWaitIsNotEndedByAWake) {
  auto c = open(serverSettings());
  ASSERT_TRUE(c);
  ASSERT_TRUE(exec(*c, "LISTEN conn_wake_plain").ok());
  // The wake comes about 100 ms before the notification, while the wait is most likely blocked.
  // Had it ended the wait, there would be no payload to compare.
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    c->wake();
    std::this_thread::sleep_for(100ms);
    Admin admin;
    admin.query("NOTIFY conn_wake_plain, 'only this'");
  });
  auto n = wait(*c);
  other.join();
  ASSERT_TRUE(n.ok()) << n.errorText();
  EXPECT_EQ(*n->payload, "only this");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A database of the given encoding, made once, with C collation.
std::string databaseIn(const std::string& encoding) {
  // The encoding is part of the name, so each encoding has its own database: "SQL_ASCII" gives
  // conn_test_enc_sql_ascii.
  std::string name = "conn_test_enc_" + encoding;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Admin().ensureDatabase(name, encoding);
  return name;
}

// Sends sql to the database on a session of its own whose client encoding is that of the database.
void sendRaw(const ConnSettings& s, const std::string& sql) {
  // Returns nothing because fatal assertions need a void function; one that fails here leaves this
  // helper, not the test. The text must be a command without rows, such as NOTIFY: a SELECT would
  // end with another status and be reported as a failure.
  std::string info = "host=" + s.hosts[0].host + " port=" + std::to_string(s.hosts[0].port) + " user=" + s.user +
                     " dbname=" + s.database + " sslmode=disable";
  PGconn* sender = PQconnectdb(info.c_str());
  ASSERT_EQ(PQstatus(sender), CONNECTION_OK) << PQerrorMessage(sender);
  PGresult* r = PQexec(sender, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(sender);
}

// A SQL_ASCII database holds whatever bytes it was given; a UTF8 session would be ended by the first
// payload that is not UTF-8, so the connection keeps SQL_ASCII and repairs the payload itself.
TEST_F(ConnectionTest, ASqlAsciiDatabaseKeepsItsEncodingAndPayloadsAreRepaired) {
  ConnSettings s = serverSettings();
  s.database = databaseIn("SQL_ASCII");
  auto c = open(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->serverEncoding(), "SQL_ASCII");
  EXPECT_EQ(c->clientEncoding(), "SQL_ASCII");
  ASSERT_TRUE(exec(*c, "LISTEN conn_test_raw").ok());
  // The escapes reach the server as plain text, and its E'' literal turns them into the bytes ff,
  // c3 and a9. In SQL_ASCII they are stored and sent on unchecked.
  sendRaw(s, "NOTIFY conn_test_raw, E'\\xff caf\\xc3\\xa9'");
  sendRaw(s, "NOTIFY conn_test_raw, 'after'");
  auto bad = wait(*c);
  ASSERT_TRUE(bad.ok()) << bad.errorText();
  // The lone ff becomes the replacement character U+FFFD, the bytes ef bf bd, while the valid pair
  // c3 a9 stays as it was: the repair touches the bad byte and not the whole payload.
  EXPECT_EQ(*bad->payload, "\xef\xbf\xbd caf\xc3\xa9");
  auto after = wait(*c);
  ASSERT_TRUE(after.ok()) << after.errorText();
  EXPECT_EQ(*after->payload, "after");
  EXPECT_FALSE(c->isClosed());
}

TEST_F(ConnectionTest, AClientEncodingInTheSettingsIsKeptInASqlAsciiDatabase) {
  ConnSettings s = serverSettings();
  s.database = databaseIn("SQL_ASCII");
  // An encoding named in the settings goes before the choice of SQL_ASCII that the connection
  // makes by itself in such a database.
  s.runtimeParams.emplace_back("client_encoding", "UTF8");
  auto c = open(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->clientEncoding(), "UTF8");
}

// An identifier as the client gives it in UTF-8, and as a database of the given encoding would
// keep it, again in UTF-8.
struct IdentifierCase {
  std::string name;
  std::string encoding;
  std::string identifier;
  std::string read;  // empty: the server refuses to read it (SQLSTATE class 22)
};

class ReadIdentifierTest : public ConnectionTest, public ::testing::WithParamInterface<IdentifierCase> {};

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kEAcute = "\xc3\xa9";         // two bytes in UTF-8, one in LATIN1, three in EUC_JP (JIS X 0212)
const std::string kHiraganaA = "\xe3\x81\x82";  // three bytes in UTF-8, two in EUC_JP

TEST_P(ReadIdentifierTest, AsTheDatabaseCutsIt) {
  ConnSettings s = serverSettings();
  s.database = databaseIn(GetParam().encoding);
  auto c = open(s);
  ASSERT_TRUE(c);
  DbResult<std::string> r = io.run([&] { return c->readIdentifier(Context::background(), GetParam().identifier); });
  if (GetParam().read.empty()) {
    ASSERT_FALSE(r.ok());
    // The class alone is compared, since a character missing from the encoding and an invalid byte
    // sequence have different codes within it.
    EXPECT_EQ(r.error().sqlstate.substr(0, 2), "22") << r.errorText();
    return;
  }
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(*r, GetParam().read);
}

// The limit is 63 bytes in the database's encoding, cut at a whole character. Forty é make 80
// bytes in UTF-8, and 31 of them (62 bytes) fit, as a 32nd would need 64. In LATIN1 each takes one
// byte, so 63 fit; in EUC_JP three, so 21 fit. The hiragana takes two bytes in EUC_JP, so 31 fit,
// though it has three in UTF-8. Counting the client's bytes would give wrong answers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadIdentifierTest,
    ::testing::Values(
        IdentifierCase{"utf8_cut_at_a_boundary", "UTF8", repeated(kEAcute, 40), repeated(kEAcute, 31)},
        IdentifierCase{"latin1_63_characters", "LATIN1", repeated(kEAcute, 70), repeated(kEAcute, 63)},
        IdentifierCase{"euc_jp_three_byte_characters", "EUC_JP", repeated(kEAcute, 40), repeated(kEAcute, 21)},
        IdentifierCase{"euc_jp_two_byte_characters", "EUC_JP", repeated(kHiraganaA, 40), repeated(kHiraganaA, 31)},
        IdentifierCase{"quotes_and_nul", "UTF8", std::string("a\"b\0c", 5), "a\"bc"},
        IdentifierCase{"euc_jp_lacks_the_character", "EUC_JP", "\xc2\xac", ""},
        IdentifierCase{"invalid_utf8", "LATIN1", "a\xff", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
