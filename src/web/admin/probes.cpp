// Health and readiness: the end of the process, the listeners' waits, a round trip through the pool.
#include "web/admin/probes.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/format.h"
#include "db/pool.h"
#include "fanout/listen_counters.h"

namespace tolvane {
namespace {

constexpr std::string_view kShuttingDown = "shutting down";

// One line: a database error may hold line breaks.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// An acquire and a statement, both ended by ctx.
boost::asio::awaitable<std::optional<std::string>> databaseProblem(Pool& db, const Context::Ptr& ctx) {
  Result<PooledConn> acquired = co_await db.acquire(ctx);
  if (!acquired) co_return acquired.errorText();
  DbResult<std::string> ran = co_await acquired.value()->execute(ctx, "SELECT 1");
  if (!ran) co_return ran.error().message;
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> notHealthyReason(const AdminState& state) {
  if (state.serverCtx->done()) return std::string(kShuttingDown);
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> notReadyReason(const AdminState& state) {
  if (state.serverCtx->done()) co_return std::string(kShuttingDown);
  ListenWaits waits = currentListenWaits();
  if (waits.longest > kReadyRelistenLimit) {
    co_return formatMessage(
        "%d channel listeners wait to listen again, the longest for %d s", static_cast<std::int64_t>(waits.waiting),
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(waits.longest).count()));
  }
  // A child of the server context, so that a shutdown ends the check too; the timer ends it
  // at the limit, which makes a waiting acquire or a statement in flight fail at once.
  Context::Ptr ctx = Context::withCancel(state.serverCtx);
  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, kReadyDbTimeout);
  limit.async_wait([ctx](const boost::system::error_code& ec) {
    if (!ec) ctx->cancel();
  });
  std::optional<std::string> problem = co_await databaseProblem(*state.sockets.db, ctx);
  const bool late = ctx->done();
  limit.cancel();
  ctx->cancel();
  if (state.serverCtx->done()) co_return std::string(kShuttingDown);
  if (!problem) co_return std::nullopt;
  if (late) {
    // In channel mode a full pool is every channel's connection: new channels wait as this did.
    Pool::Stats stats = co_await state.sockets.db->stats();
    co_return formatMessage("database: no pooled connection within %d s (%d of %d in use)",
                            static_cast<std::int64_t>(kReadyDbTimeout.count()),
                            static_cast<std::int64_t>(stats.total - stats.idle),
                            static_cast<std::int64_t>(state.sockets.db->limits().maxConns));
  }
  co_return oneLine("database: " + *problem);
}

}  // namespace tolvane
