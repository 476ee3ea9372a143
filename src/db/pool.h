// Pool: the database connection pool: limits, LIFO idle list, first-come waiters, health check.
//
// All pool state lives on the pool's strand; acquire and release hop onto it, so callers
// run on any executor and no lock is ever held across a wait. Each opening of a connection
// runs on a task of its own, not bound to the context of the acquire that asked for it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/context.h"
#include "core/one_shot_event.h"
#include "core/result.h"
#include "db/client_log.h"
#include "db/conn_settings.h"
#include "db/connection.h"
#include "db/server_encoding.h"

namespace tolvane {

// Which waiters an acquire goes before: every waiting acquire of a higher priority is served
// before any of a lower one; within one priority, first come first served.
enum class AcquirePriority {
  normal,  // e.g. a channel that has never listened
  high,    // e.g. a channel with sockets that lost its connection and listens again
};

struct PoolLimits {
  std::int32_t maxConns = 4;
  std::int32_t minConns = 0;
  // The most idle connections kept (never fewer than minConns): one given back beyond them is
  // closed at once. 0: no limit, idle ones close only by maxConnIdleTime.
  std::int32_t maxIdleConns = 0;
  std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds maxConnLifetimeJitter{0};
  std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::nanoseconds healthCheckPeriod = std::chrono::minutes(1);
};

// One connection with what the pool knows of it.
struct PoolEntry {
  Connection::Ptr conn;
  Connection::Clock::time_point expiresAt;  // creation + lifetime + jitter, for the health check
  Connection::Clock::time_point idleSince;
};

class Pool;

// An acquired connection; going out of scope (or release()) gives it back to its pool.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, PoolEntry entry) : pool_(std::move(pool)), entry_(std::move(entry)) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn() { release(); }

  explicit operator bool() const { return entry_.conn != nullptr; }
  Connection& conn() const { return *entry_.conn; }
  Connection* operator->() const { return entry_.conn.get(); }
  // Gives the connection back now; afterwards this handle is empty.
  void release();

 private:
  std::shared_ptr<Pool> pool_;
  PoolEntry entry_;
};

class Pool : public std::enable_shared_from_this<Pool> {
  struct PrivateTag {};

 public:
  using Clock = Connection::Clock;
  // Delay between a destroyed connection and the health check it asks for, and between
  // the rounds of a health check that closed connections.
  static constexpr std::chrono::milliseconds kHealthCheckDelay{500};

  static std::shared_ptr<Pool> create(boost::asio::any_io_executor ex, ConnSettings settings, PoolLimits limits,
                                      std::shared_ptr<const ClientLog> log);
  Pool(PrivateTag, boost::asio::any_io_executor ex, ConnSettings settings, PoolLimits limits,
       std::shared_ptr<const ClientLog> log);

  // Opens the minimum number of connections in parallel, then one more that waits idle
  // (when the maximum allows), then starts the health check. On failure the pool is shut down.
  boost::asio::awaitable<Result<void>> start();

  // An ended ctx fails at once with "context canceled". Otherwise the idle connection
  // returned last; else a new one when fewer than the maximum exist; else waits, by priority
  // and then first come first served, for a connection to come back or a place to free up.
  // A waiter whose ctx ends leaves the queue at once: nothing is handed to it from then on.
  boost::asio::awaitable<Result<PooledConn>> acquire(Context::Ptr ctx,
                                                     AcquirePriority priority = AcquirePriority::normal);

  // Takes a connection back, from any thread: idle when it is open, not busy, outside a
  // transaction and within its lifetime (handed to a waiter if one waits, and closed when the idle
  // ones are at maxIdleConns already); otherwise closed, and a health check follows.
  void release(PoolEntry entry);

  // Stops the health check and closes the idle connections; later releases close theirs.
  // The process never calls it (the pool lives as long as the process); tests do.
  boost::asio::awaitable<void> shutdown();

  struct Stats {
    std::int32_t total = 0;  // open or being opened, acquired or idle
    std::int32_t idle = 0;
    std::int32_t waiting = 0;  // acquires waiting whose context has not ended
  };
  boost::asio::awaitable<Stats> stats();

  const PoolLimits& limits() const { return limits_; }
  // How the database reads names, as the last connection opened reported it (all report the
  // same); serverTables until one has opened. Any thread.
  NameEncoding nameEncoding() const { return nameEncoding_.load(std::memory_order_acquire); }

 private:
  // One acquire that could not be served at once.
  struct Request {
    Request(const boost::asio::any_io_executor& strand, Context::Ptr c) : handedOver(strand), ctx(std::move(c)) {}
    OneShotEvent handedOver;  // set with the outcome
    Context::Ptr ctx;         // the caller's: once it has ended, the request is skipped
    std::optional<Result<PoolEntry>> outcome;
    bool abandoned = false;
  };
  using RequestPtr = std::shared_ptr<Request>;

  // On the strand:
  boost::asio::awaitable<Result<void>> doStart();
  boost::asio::awaitable<void> doShutdown();
  boost::asio::awaitable<Stats> doStats();
  boost::asio::awaitable<Result<PoolEntry>> doAcquire(Context::Ptr ctx, AcquirePriority priority);
  // The next waiter to serve: the oldest of the highest priority whose context has not
  // ended; those whose context has ended are dropped on the way. Null when none waits.
  RequestPtr takeWaiter();
  std::int32_t waiterCount() const;
  // Opens one connection, counted in total_ by the caller, for req (or for the idle list).
  boost::asio::awaitable<Result<void>> openOne(RequestPtr req);
  void spawnOpen(RequestPtr req);
  // A place came free: the first waiter, if any, gets an opening of its own.
  void openForNextWaiter();
  boost::asio::awaitable<Result<void>> openMany(std::int32_t n);
  void handOver(const RequestPtr& req, Result<PoolEntry> outcome);
  void returnIdle(PoolEntry entry);
  void destroy(PoolEntry entry);
  void doRelease(PoolEntry entry);
  bool healthy(const PoolEntry& entry) const;
  void requestHealthCheck();
  static boost::asio::awaitable<void> runHealthLoop(std::shared_ptr<Pool> self);
  boost::asio::awaitable<void> healthLoop();
  boost::asio::awaitable<void> checkHealth();
  bool closeStale();
  Clock::time_point expiryFor(Clock::time_point created);

  boost::asio::any_io_executor ex_;
  // Acquires and releases come from every event loop, and the pool's executor may be one that
  // several threads run (the process gives it the first loop, which one thread runs; the tests
  // give it multi-threaded contexts): the strand keeps its state on one handler at a time either
  // way. Over a single-threaded loop it costs what a post does.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const ConnSettings settings_;
  const PoolLimits limits_;
  std::shared_ptr<const ClientLog> log_;

  // On the strand:
  std::vector<PoolEntry> idle_;  // back = returned last
  // Indexed by AcquirePriority; non-empty only while total_ == maxConns.
  std::array<std::deque<RequestPtr>, 2> waiters_;
  std::int32_t total_ = 0;
  bool closed_ = false;
  bool healthRunning_ = false;
  std::optional<Clock::time_point> requestedCheck_;
  boost::asio::steady_timer healthTimer_;
  std::mt19937_64 random_;
  std::atomic<NameEncoding> nameEncoding_{NameEncoding::serverTables};
};

}  // namespace tolvane
