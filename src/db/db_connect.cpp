// dbConnect: configuration reads, parsing and limits, then the pool's first connections.
#include "db/db_connect.h"

#include <algorithm>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "db/connstring.h"
#include "db/duration.h"
#include "db/pg_environment.h"

namespace tolvane {

namespace asio = boost::asio;

// Brings up the database pool in a fixed order: parse the connection string, parse the lifetime,
// combine both with the configured numbers into limits, then open the pool. resolveMaxConns and
// poolLimits compute from their arguments alone, and connectPool reports failure as a result, so
// these work without the configuration. dbConnect is the layer that reads the configuration and
// turns each failure into a fatal log line.
std::int32_t resolveMaxConns(std::int32_t dbPoolMaxConns, const PoolParams& fromString, unsigned processors) {
  if (dbPoolMaxConns > 0) return dbPoolMaxConns;
  if (fromString.maxConnsSet) return fromString.maxConns;
  // The cap keeps the cast to a signed type in range. An unknown processor count, reported as 0,
  // gives 4; 16 processors give 16.
  return std::max<std::int32_t>(4, static_cast<std::int32_t>(std::min<unsigned>(processors, 1u << 20)));
}

PoolLimits poolLimits(const PoolParams& p, std::int32_t dbPoolMaxConns, std::chrono::nanoseconds lifetime,
                      unsigned processors) {
  PoolLimits l;
  l.maxConns = resolveMaxConns(dbPoolMaxConns, p, processors);
  // std::clamp needs its upper bound to be no less than 0, so maxConns is settled first. A minimum
  // of 10 with a maximum of 4 becomes 4.
  l.minConns = std::clamp(p.minConns, 0, l.maxConns);
  l.maxConnLifetime = lifetime;
  l.maxConnLifetimeJitter = std::max(p.maxConnLifetimeJitter, std::chrono::nanoseconds(0));
  l.maxConnIdleTime = p.maxConnIdleTime;
  l.healthCheckPeriod = p.healthCheckPeriod;
  return l;
}

asio::awaitable<Result<std::shared_ptr<Pool>>> connectPool(asio::any_io_executor ex, ConnSettings settings,
                                                           PoolLimits limits, std::shared_ptr<const ClientLog> log) {
  auto pool = Pool::create(ex, std::move(settings), limits, std::move(log));
  Result<void> r = co_await pool->start();
  if (!r) co_return r.error();
  co_return pool;
}

asio::awaitable<std::shared_ptr<Pool>> dbConnect(asio::any_io_executor ex) {
  Result<ParsedConnString> parsed = parseConnString(config().getString("DbConnection"), PgEnvironment::fromProcess());
  // The code below reads the parsed value without another check, so it relies on logFatal not
  // returning.
  if (!parsed) logFatal("%s", parsed.error());
  for (const std::string& warning : parsed->warnings) logWarning("%s", warning);
  Result<std::chrono::nanoseconds> lifetime = parseDuration(config().getString("DbPoolMaxConnLifeTime"));
  if (!lifetime) logFatal("%s", lifetime.error());
  PoolLimits limits =
      poolLimits(parsed->pool, config().getInt32("DbPoolMaxConns"), *lifetime, std::thread::hardware_concurrency());
  limits.maxIdleConns = std::max(config().getInt32("DbPoolMaxIdleConns"), 0);

  auto log = std::make_shared<const ClientLog>(dbClientLogger(), clientThreshold(processLog().level()));
  const ConnSettings& s = parsed->settings;
  // An empty host list is guarded because front() on it would be undefined. The log line names the
  // first configured host.
  std::string user = s.user, database = s.database, host = s.hosts.empty() ? std::string() : s.hosts.front().host;
  Result<std::shared_ptr<Pool>> pool = co_await connectPool(ex, s, limits, log);
  if (!pool) logFatal("%s", pool.error());
  logInfo("Connected as '%s' to '%s' @ '%s'", user, database, host);
  co_return std::move(pool).value();
}

}  // namespace tolvane
