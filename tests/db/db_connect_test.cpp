// dbConnect from the configuration against the real server; each case runs in a child process,
// since the pool is process-wide and a failure ends the process.
#include "db/db_connect.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/log.h"
#include "pg_test_support.h"

namespace tolvane {
namespace {

using testing::IoRunner;
using testing::serverSettings;

// Only the first configured host is used. The child gets its server through the DbConnection text,
// as dbConnect takes no settings argument.
std::string serverConnString() {
  ConnSettings s = serverSettings();
  return "host=" + s.hosts[0].host + " port=" + std::to_string(s.hosts[0].port) + " user=" + s.user +
         " dbname=" + s.database + " sslmode=disable";
}

// Connects with the given settings, then ends the child with status 0.
[[noreturn]] void connectAndExit(const std::string& dbConnection, const std::string& lifetime,
                                 const std::string& maxConns, Level level) {
  // All settings must be in place before dbConnect runs, since it receives nothing but the
  // executor.
  config().set("DbConnection", dbConnection);
  config().set("DbPoolMaxConnLifeTime", lifetime);
  config().set("DbPoolMaxConns", maxConns);
  processLog().setLevel(level);
  IoRunner io;
  auto pool = io.run([&] { return dbConnect(io.executor()); });
  auto stats = io.run([&] { return pool->stats(); });
  // EXPECT_EXIT matches its pattern against the child's stderr, so the summary has to go there and
  // not to stdout.
  std::fprintf(stderr, "max=%d total=%d\n", pool->limits().maxConns, stats.total);
  std::fflush(stderr);
  // Ends the child without running destructors or exit handlers, so the pool and the runner are
  // never torn down and add no output after the summary.
  std::_Exit(0);
}

class DbConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    // The child re-executes the test binary and runs the test again from its start, so it inherits
    // no threads; statements before EXPECT_EXIT run in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(DbConnectTest, ConnectsWithTheConfiguredMaximumAndLogsConnectedAs) {
  ConnSettings s = serverSettings();
  // One "Connected as" line, then the child's summary: the pool holds its one idle connection.
  std::string want = "level=info msg=\"Connected as '" + s.user + "' to '" + s.database + "' @ '" + s.hosts[0].host +
                     "'\"\nmax=3 total=1\n$";
  EXPECT_EXIT(connectAndExit(serverConnString(), "1h", "3", Level::Info), ::testing::ExitedWithCode(0), want);
}

TEST_F(DbConnectTest, WithDebugTheClientDialsBeforeConnectedAs) {
  // The pattern allows a single line break between the two messages, so the lines must be
  // adjacent.
  EXPECT_EXIT(connectAndExit(serverConnString(), "1h", "0", Level::Trace), ::testing::ExitedWithCode(0),
              "msg=\"Dialing PostgreSQL server\" host=[^\n]*\n[^\n]*msg=\"Connected as ");
}

TEST_F(DbConnectTest, WithoutDebugAConnectFailureIsOnlyTheFatalLine) {
  ConnSettings s = serverSettings();
  std::uint16_t port = testing::closedPort();
  std::string conn = "host=127.0.0.1 port=" + std::to_string(port) + " user=" + s.user + " dbname=x sslmode=disable";
  // With both ends anchored, the fatal line must be the whole output. The port is left out of the
  // pattern because parent and child each call closedPort() and may get different ones.
  EXPECT_EXIT(connectAndExit(conn, "1h", "4", Level::Info), ::testing::ExitedWithCode(1),
              "^time=\"[^\"]+\" level=fatal msg=\"failed to connect to `host=127.0.0.1 user=" + s.user +
                  " database=x`: dial error \\(connection to server at [^\n]*Connection refused\\)\"\n$");
}

struct FatalCase {
  std::string name;
  // Empty means the real server's connection string.
  std::string dbConnection;
  std::string lifetime;
  std::string message;  // a regular expression for the fatal line's msg
};

// SetUp comes from DbConnectTest, so the server requirement and the death test style hold here
// too.
class DbConnectFatalTest : public DbConnectTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(DbConnectFatalTest, IsOneFatalLine) {
  const FatalCase& c = GetParam();
  std::string conn = c.dbConnection.empty() ? serverConnString() : c.dbConnection;
  EXPECT_EXIT(connectAndExit(conn, c.lifetime, "4", Level::Info), ::testing::ExitedWithCode(1),
              "level=fatal msg=" + c.message + "\n$");
}

// In the second case the literal's four backslashes and escaped quote become the regex \\", which
// matches the log's \" around 90.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbConnectFatalTest,
    ::testing::Values(FatalCase{"pool_max_conns_zero", "pool_max_conns=0", "1h", "\"pool_max_conns too small: 0\""},
                      FatalCase{"lifetime_without_unit", "", "90", "\"time: missing unit in duration \\\\\"90\\\\\"\""},
                      FatalCase{"string_lifetime_still_checked", "pool_max_conn_lifetime=abc", "1h",
                                "\"invalid pool_max_conn_lifetime: [^\n]*\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
