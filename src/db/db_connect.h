// dbConnect: creates the process's database pool from the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "db/client_log.h"
#include "db/conn_settings.h"
#include "db/pool.h"

namespace tolvane {

// The largest number of connections: dbPoolMaxConns when above 0, else pool_max_conns when
// the connection string gave it, else the larger of 4 and the number of logical processors.
std::int32_t resolveMaxConns(std::int32_t dbPoolMaxConns, const PoolParams& fromString, unsigned processors);

// The pool's limits: the string's pool parameters, the maximum as above, and the lifetime
// given (DbPoolMaxConnLifeTime always wins). A minimum below 0 or above the maximum is clamped.
PoolLimits poolLimits(const PoolParams& fromString, std::int32_t dbPoolMaxConns, std::chrono::nanoseconds lifetime,
                      unsigned processors);

// Creates a pool and opens its first connections (see Pool::start), with no configuration.
boost::asio::awaitable<Result<std::shared_ptr<Pool>>> connectPool(boost::asio::any_io_executor ex,
                                                                  ConnSettings settings, PoolLimits limits,
                                                                  std::shared_ptr<const ClientLog> log);

// The process's pool, made once at start-up: reads DbConnection, DbPoolMaxConnLifeTime and
// DbPoolMaxConns, connects and logs "Connected as ..."; every failure is a fatal line.
boost::asio::awaitable<std::shared_ptr<Pool>> dbConnect(boost::asio::any_io_executor ex);

}  // namespace tolvane
