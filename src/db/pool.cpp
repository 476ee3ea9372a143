// Pool: acquire and release on the pool's strand, openings on tasks of their own, the health check.
#include "db/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/strand_call.h"

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Keeps a bounded set of database connections and lends them out. A request hops onto the strand
// and there takes an idle connection, reserves a place in total_ for a new opening, or queues.
// Opened and returned connections go through handOver to a request or through returnIdle to a
// waiter or the idle list, while destroy frees a place and passes it on. The health loop, spawned
// once the starting connections are open, refills to the minimum and closes stale idle ones. After
// closed_ is set, connections that come back are closed instead of kept.
PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this == &other) return *this;
  // The connection held so far must go back before it is overwritten, or its place in total_ would
  // never be freed.
  release();
  pool_ = std::move(other.pool_);
  entry_ = std::move(other.entry_);
  return *this;
}

void PooledConn::release() {
  if (entry_.conn && pool_) pool_->release(std::move(entry_));
  entry_ = PoolEntry{};
  pool_.reset();
}

std::shared_ptr<Pool> Pool::create(asio::any_io_executor ex, ConnSettings settings, PoolLimits limits,
                                   std::shared_ptr<const ClientLog> log) {
  // Shared ownership is required, since the methods call shared_from_this(); the private tag keeps
  // other code from constructing a Pool directly.
  return std::make_shared<Pool>(PrivateTag{}, std::move(ex), std::move(settings), limits, std::move(log));
}

Pool::Pool(PrivateTag, asio::any_io_executor ex, ConnSettings settings, PoolLimits limits,
           std::shared_ptr<const ClientLog> log)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      settings_(std::move(settings)),
      limits_(limits),
      log_(std::move(log)),
      healthTimer_(strand_),
      random_(std::random_device{}()) {}

Pool::Clock::time_point Pool::expiryFor(Clock::time_point created) {
  auto at = created + std::chrono::duration_cast<Clock::duration>(limits_.maxConnLifetime);
  auto jitterSeconds = std::chrono::duration<double>(limits_.maxConnLifetimeJitter).count();
  if (jitterSeconds <= 0) return at;
  // A whole number of seconds below the jitter, so connections opened together expire apart.
  std::uniform_real_distribution<double> pick(0.0, jitterSeconds);
  // The cast drops the fraction: with a jitter of 10 s, a pick of 7.8 adds 7 s, and a jitter under
  // one second adds nothing.
  return at + std::chrono::seconds(static_cast<std::int64_t>(pick(random_)));
}

asio::awaitable<Result<void>> Pool::start() {
  Result<void> r = co_await runOn(strand_, doStart());
  if (!r) co_await shutdown();
  co_return r;
}

asio::awaitable<Result<void>> Pool::doStart() {
  if (limits_.minConns > 0) {
    Result<void> opened = co_await openMany(limits_.minConns);
    if (!opened) co_return opened;
  }
  // With a minimum of 3 and a maximum of 4 this opens a fourth; with both at 4 there is no place
  // left for it.
  if (total_ < limits_.maxConns) {
    Result<void> one = co_await openMany(1);
    if (!one) co_return one;
  }
  healthRunning_ = true;
  asio::co_spawn(strand_, runHealthLoop(shared_from_this()), asio::detached);
  co_return Result<void>();
}

asio::awaitable<Result<PooledConn>> Pool::acquire(Context::Ptr ctx, AcquirePriority priority) {
  if (ctx->done()) co_return makeError(std::string(Context::kCanceled));
  Result<PoolEntry> r = co_await runOn(strand_, doAcquire(std::move(ctx), priority));
  if (!r) co_return r.error();
  co_return PooledConn(shared_from_this(), std::move(r).value());
}

asio::awaitable<Result<PoolEntry>> Pool::doAcquire(Context::Ptr ctx, AcquirePriority priority) {
  // Checked again because the context may have ended during the hop onto the strand.
  if (ctx->done()) co_return makeError(std::string(Context::kCanceled));
  if (closed_) co_return makeError("closed pool");
  if (!idle_.empty()) {
    PoolEntry e = std::move(idle_.back());
    idle_.pop_back();
    co_return e;
  }
  auto req = std::make_shared<Request>(strand_, ctx);
  if (total_ < limits_.maxConns) {
    // The place is reserved before the opening starts, so acquires that run meanwhile count it and
    // cannot exceed the maximum.
    ++total_;
    spawnOpen(req);
  } else {
    waiters_[static_cast<std::size_t>(priority)].push_back(req);
  }
  // The opening may have failed before this point without ever waiting.
  if (!req->handedOver.isSet()) {
    (void)co_await (req->handedOver.wait() || ctx->asyncWait(asio::as_tuple(asio::use_awaitable)));
  }
  // An outcome may also be an error, from a failed opening or a shutdown, and is passed on as it
  // is.
  if (req->outcome && !ctx->done()) co_return std::move(*req->outcome);
  // The caller's context ended first; an opening made for it goes on and lands idle, and a
  // connection handed over while this task was resuming goes to the next waiter.
  req->abandoned = true;
  for (auto& queue : waiters_) queue.erase(std::remove(queue.begin(), queue.end(), req), queue.end());
  if (req->outcome && *req->outcome) returnIdle(std::move(*req->outcome).value());
  co_return makeError(std::string(Context::kCanceled));
}

Pool::RequestPtr Pool::takeWaiter() {
  // Runs backwards because the queues are indexed by priority and high comes after normal.
  for (auto it = waiters_.rbegin(); it != waiters_.rend(); ++it) {
    while (!it->empty()) {
      RequestPtr req = std::move(it->front());
      it->pop_front();
      if (!req->ctx->done()) return req;
      req->abandoned = true;  // its task, resuming, finds no outcome and fails
    }
  }
  return nullptr;
}

std::int32_t Pool::waiterCount() const {
  std::int32_t n = 0;
  for (const auto& queue : waiters_) {
    for (const RequestPtr& req : queue) n += req->ctx->done() ? 0 : 1;
  }
  return n;
}

// The detached task holds the pool and the request itself, so it can finish after the acquire that
// asked for it has returned.
void Pool::spawnOpen(RequestPtr req) {
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), req = std::move(req)]() -> asio::awaitable<void> {
        (void)co_await self->openOne(req);
      },
      asio::detached);
}

asio::awaitable<Result<void>> Pool::openOne(RequestPtr req) {
  Result<Connection::Ptr> opened = co_await runOn(strand_, Connection::open(ex_, settings_, log_));
  if (!opened) {
    // The place is given up before openForNextWaiter, which starts nothing while total_ is at the
    // maximum. So one failed opening fails only its own request, and the next waiter gets a fresh
    // try.
    --total_;
    if (req && !req->abandoned) handOver(req, opened.error());
    openForNextWaiter();
    co_return opened.error();
  }
  PoolEntry entry;
  entry.conn = std::move(opened).value();
  // Stored before the connection is handed on, while entry still owns it. The qualified name is
  // needed because the member nameEncoding() hides the free function.
  nameEncoding_.store(tolvane::nameEncoding(entry.conn->serverEncoding(), entry.conn->clientEncoding()),
                      std::memory_order_release);
  entry.expiresAt = expiryFor(entry.conn->createdAt());
  if (req && !req->abandoned && !closed_) {
    handOver(req, std::move(entry));
  } else {
    returnIdle(std::move(entry));
  }
  co_return Result<void>();
}

void Pool::openForNextWaiter() {
  if (closed_ || total_ >= limits_.maxConns) return;
  RequestPtr next = takeWaiter();
  if (!next) return;
  ++total_;
  spawnOpen(std::move(next));
}

asio::awaitable<Result<void>> Pool::openMany(std::int32_t n) {
  // All openings run at once; the last one to finish wakes this task.
  struct Group {
    explicit Group(const asio::any_io_executor& strand) : done(strand) {}
    OneShotEvent done;
    std::int32_t left = 0;
    std::optional<Error> error;
  };
  auto group = std::make_shared<Group>(strand_);
  // Set to the full count before the first task starts, so one that finishes early cannot bring it
  // to zero while others are still to be spawned.
  group->left = n;
  for (std::int32_t i = 0; i < n; ++i) {
    ++total_;
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), group]() -> asio::awaitable<void> {
          Result<void> r = co_await self->openOne(nullptr);
          // Only the first error is kept. The other openings still run to their end, and those
          // that succeed stay in the pool.
          if (!r && !group->error) group->error = r.error();
          if (--group->left == 0) group->done.set();
        },
        asio::detached);
  }
  // With n at zero no task would ever set the event, and the wait would not end.
  if (n > 0) (void)co_await group->done.wait();
  if (group->error) co_return *group->error;
  co_return Result<void>();
}

void Pool::handOver(const RequestPtr& req, Result<PoolEntry> outcome) {
  // The outcome must be in place before the event is set, since the woken task reads it.
  req->outcome.emplace(std::move(outcome));
  req->handedOver.set();  // the waiter resumes on the strand, after this handler
}

void Pool::returnIdle(PoolEntry entry) {
  if (closed_) {
    destroy(std::move(entry));
    return;
  }
  entry.idleSince = Clock::now();
  // Waiters come before the idle limit, so a connection somebody waits for is not closed for being
  // surplus.
  if (RequestPtr req = takeWaiter()) {
    handOver(req, std::move(entry));
    return;
  }
  // A burst of use (a churn of channels) leaves no more idle connections than asked for; the
  // minimum stays, or the health check would open again what this closes.
  const auto keep = static_cast<std::size_t>(std::max(limits_.maxIdleConns, limits_.minConns));
  // With maxIdleConns 2 and minConns 5, keep is 5, and a connection returned while five are idle
  // is closed.
  if (limits_.maxIdleConns > 0 && idle_.size() >= keep) {
    destroy(std::move(entry));
    return;
  }
  idle_.push_back(std::move(entry));
}

void Pool::destroy(PoolEntry entry) {
  // The place is freed before the close completes, so the next waiter need not wait for it. The
  // entry must hold a connection, which the task then owns until it is closed.
  --total_;
  asio::co_spawn(
      strand_,
      [conn = std::shared_ptr<Connection>(std::move(entry.conn))]() -> asio::awaitable<void> {
        co_await conn->close();
      },
      asio::detached);
  openForNextWaiter();
}

bool Pool::healthy(const PoolEntry& e) const {
  const Connection& c = *e.conn;
  // The age is compared with the lifetime without jitter: at a lifetime of one hour, a connection
  // returned after 61 minutes is closed even if its expiresAt lies later.
  return !c.isClosed() && !c.busy() && c.transactionStatus() == TxStatus::idle &&
         c.age() <= std::chrono::duration_cast<Clock::duration>(limits_.maxConnLifetime);
}

void Pool::release(PoolEntry entry) {
  if (!entry.conn) return;
  // Posting lets destructors on any thread return at once, and the captured pointer keeps the pool
  // alive until the handler has run.
  asio::post(strand_, [self = shared_from_this(), e = std::move(entry)]() mutable { self->doRelease(std::move(e)); });
}

void Pool::doRelease(PoolEntry entry) {
  if (!closed_ && healthy(entry)) {
    returnIdle(std::move(entry));
    return;
  }
  destroy(std::move(entry));
  requestHealthCheck();
}

void Pool::requestHealthCheck() {
  if (!healthRunning_) return;
  auto at = Clock::now() + kHealthCheckDelay;
  // Requests merge into the earliest: one made 100 ms after another would fall due 100 ms later,
  // so the first time stands.
  if (requestedCheck_ && *requestedCheck_ <= at) return;
  requestedCheck_ = at;
  healthTimer_.cancel();  // a waiting health loop picks up the earlier time
}

// The loop keeps its pool alive: it may wake after every other owner has let go.
asio::awaitable<void> Pool::runHealthLoop(std::shared_ptr<Pool> self) { co_await self->healthLoop(); }

asio::awaitable<void> Pool::healthLoop() {
  auto period = std::chrono::duration_cast<Clock::duration>(limits_.healthCheckPeriod);
  // A period of zero or less would spin; such a pool checks at the default pace.
  if (period <= Clock::duration::zero()) period = std::chrono::minutes(1);
  auto nextTick = Clock::now() + period;
  while (!closed_) {
    auto at = requestedCheck_ ? std::min(nextTick, *requestedCheck_) : nextTick;
    healthTimer_.expires_at(at);
    auto [ec] = co_await healthTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    auto now = Clock::now();
    if (ec && now < at) continue;  // woken early: a request moved the time, or shutdown
    // Counted from now, so ticks missed during a long check do not pile up. A requested check that
    // comes before the tick leaves the tick where it was.
    if (now >= nextTick) nextTick = now + period;
    // Cleared before the check runs, so a request made during it survives for the next turn of the
    // loop.
    if (requestedCheck_ && now >= *requestedCheck_) requestedCheck_.reset();
    co_await checkHealth();
  }
  healthRunning_ = false;
}

asio::awaitable<void> Pool::checkHealth() {
  while (!closed_) {
    if (total_ < limits_.minConns) {
      Result<void> r = co_await openMany(limits_.minConns - total_);
      if (!r) co_return;  // below the minimum, nothing is closed
    }
    // A round that closed something is followed by another, since it may have left the pool below
    // the minimum.
    if (!closeStale()) co_return;
    asio::steady_timer pause(strand_, kHealthCheckDelay);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool Pool::closeStale() {
  auto now = Clock::now();
  auto maxIdle = std::chrono::duration_cast<Clock::duration>(limits_.maxConnIdleTime);
  std::int32_t total = total_;
  bool closedAny = false;
  std::vector<PoolEntry> keep;
  // The list is moved out because destroy can start an opening for a waiter, and connections may
  // be returned to idle_ during the pass.
  std::vector<PoolEntry> all = std::move(idle_);
  idle_.clear();
  for (PoolEntry& e : all) {
    // An expired connection may go even at the minimum, as the next round replaces it; one merely
    // idle too long may not. With a minimum of 2, a total of 4 and three expired idle ones, all
    // three close, leaving 1, and the next round opens another.
    bool expired = now > e.expiresAt && total >= limits_.minConns;
    bool idleTooLong = now - e.idleSince > maxIdle && total > limits_.minConns;
    if (expired || idleTooLong) {
      destroy(std::move(e));
      --total;
      closedAny = true;
      continue;
    }
    keep.push_back(std::move(e));
  }
  // Any idle connection returned during this pass is younger than those kept.
  keep.insert(keep.end(), std::make_move_iterator(idle_.begin()), std::make_move_iterator(idle_.end()));
  idle_ = std::move(keep);
  return closedAny;
}

asio::awaitable<void> Pool::shutdown() { co_await runOn(strand_, doShutdown()); }

asio::awaitable<void> Pool::doShutdown() {
  // Set first, so that whatever runs on the strand during the closes below already finds the pool
  // closed.
  closed_ = true;
  healthTimer_.cancel();
  for (auto& queue : waiters_) {
    std::deque<RequestPtr> waiters = std::move(queue);
    queue.clear();
    for (const RequestPtr& req : waiters) handOver(req, makeError("closed pool"));
  }
  // All idle connections leave the list before the first wait, because other handlers can run on
  // the strand during each close. Unlike destroy, this waits for the closes; connections still
  // lent out are not waited for.
  std::vector<std::shared_ptr<Connection>> closing;
  for (PoolEntry& e : idle_) {
    --total_;
    closing.emplace_back(std::move(e.conn));
  }
  idle_.clear();
  for (auto& c : closing) co_await c->close();
}

asio::awaitable<Pool::Stats> Pool::stats() { co_return co_await runOn(strand_, doStats()); }

asio::awaitable<Pool::Stats> Pool::doStats() {
  co_return Stats{total_, static_cast<std::int32_t>(idle_.size()), waiterCount()};
}

}  // namespace tolvane
