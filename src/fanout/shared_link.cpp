// A shared link's task: a pooled connection, its LISTEN/UNLISTEN batches, and its notifications handed to the feeds.
//
// Runs on the link's strand; each wait for notifications hops to the connection's strand (where
// the notifications received so far are taken with it) and back. A channel's notifications go
// to its relay in order, from a delivery of its own, so a channel whose relay waits (a lane
// full while its loop is busy; a slow socket never makes it wait) holds up the other channels of
// the connection only once it is kChannelBacklog notifications behind, or the link kLinkBacklog
// in all.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "db/listen_batch.h"
#include "db/pool.h"
#include "db/strand_call.h"
#include "fanout/listener.h"
#include "fanout/shared_listener.h"

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The most notifications one wait takes from the connection, handed out under one lock.
constexpr std::size_t kTakeAtOnce = 256;

// On the connection's strand: the next notification and those received with it, or none when
// the wait was woken.
asio::awaitable<DbResult<std::vector<Notification>>> takeNotifications(Connection& conn, Context::Ptr ctx) {
  DbResult<std::optional<Notification>> first = co_await conn.waitForNotificationOrWake(std::move(ctx));
  if (!first) co_return first.error();
  std::vector<Notification> got;
  if (!first->has_value()) co_return got;
  got.push_back(std::move(**first));
  while (got.size() < kTakeAtOnce) {
    std::optional<Notification> more = conn.takeReceived();
    if (!more) break;
    got.push_back(std::move(*more));
  }
  co_return got;
}

// What arrived before the last UNLISTENs took effect: the connection's next user must not get it.
asio::awaitable<void> dropReceived(Connection& conn) {
  while (conn.takeReceived()) {
  }
  co_return;
}

// Waits for the delay; false when ctx ended first.
asio::awaitable<bool> pause(const Context::Ptr& ctx, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto which = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         ctx->asyncWait(asio::as_tuple(asio::use_awaitable)));
  co_return which.index() == 0 && !ctx->done();
}

}  // namespace

asio::awaitable<void> SharedListener::runLink(std::shared_ptr<SharedListener> self, LinkPtr link) {
  auto delay = kRelistenFirstDelay;
  bool listenedOnce = false;
  for (;;) {
    LinkEnd end = co_await self->serveLink(link, listenedOnce);
    if (end.kind == LinkEnd::stopped) break;
    std::size_t channels;
    {
      std::lock_guard lock(self->mutex_);
      channels = self->feedCountLocked(*link);
    }
    // One line for all the channels of the connection, however many.
    if (end.kind == LinkEnd::lost) {
      logWarning("Lost database connection of %d channels: %s", channels, end.error);
    } else if (listenedOnce || end.listened) {
      logWarning("Listening again to %d channels failed: %s", channels, end.error);
    } else {
      logWarning("Listening to %d channels failed: %s", channels, end.error);
    }
    if (end.listened && end.kind == LinkEnd::lost) link->relistening.lost();
    if (end.listened) link->relistening.begin();
    if (end.listened) {
      listenedOnce = true;
      delay = kRelistenFirstDelay;
      // A connection lost after a good while of listening is replaced at once; one lost soon
      // after its LISTENs waits a step, so a flapping server is not hammered.
      if (Clock::now() - end.listeningSince >= kRelistenFirstDelay) continue;
    }
    if (!co_await pause(link->ctx, delay)) break;
    delay = std::min(delay * 2, kRelistenMaxDelay);
  }
  self->endLink(link);
}

asio::awaitable<SharedListener::LinkEnd> SharedListener::serveLink(const LinkPtr& link, bool relisten) {
  // Channels that listened before and lost their connection go before channels that never did.
  Result<PooledConn> acquired =
      co_await db_->acquire(link->ctx, relisten ? AcquirePriority::high : AcquirePriority::normal);
  if (link->ctx->done()) co_return LinkEnd{LinkEnd::stopped, {}};  // shutdown or retired; a handed connection goes back
  if (!acquired) co_return LinkEnd{LinkEnd::failed, acquired.error()};
  PooledConn conn = std::move(acquired).value();
  ListeningConnection held;
  bool retired;
  {
    std::lock_guard lock(mutex_);
    retired = link->retired;
    if (!retired) link->conn = &conn.conn();
  }
  if (retired) co_return LinkEnd{LinkEnd::stopped, {}};
  LinkEnd end = co_await listenOn(link, conn);
  if (end.kind == LinkEnd::stopped) {
    {
      std::lock_guard lock(mutex_);
      link->conn = nullptr;
    }
    // Retired: every name was UNLISTENed, and the connection goes back to the pool clean.
    if (!serverCtx_->done()) co_await runOn(conn->executor(), dropReceived(conn.conn()));
    co_return end;
  }
  logDebug("WaitForNotification, %s", end.error);
  if (serverCtx_->done()) {
    std::lock_guard lock(mutex_);
    link->conn = nullptr;
    co_return LinkEnd{LinkEnd::stopped, {}};
  }
  bool left = relistenAll(link);
  // A connection that still listens must not go back to the pool, where another link could
  // take it and receive these channels' notifications.
  if (!conn->isClosed()) co_await conn->close();
  if (!left) co_return LinkEnd{LinkEnd::stopped, {}};  // its channels had all gone
  co_return end;
}

asio::awaitable<SharedListener::LinkEnd> SharedListener::listenOn(const LinkPtr& link, PooledConn& conn) {
  LinkEnd end{LinkEnd::lost, {}};
  for (;;) {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      batch = takeBatchLocked(link);
    }
    if (batch.retire) co_return LinkEnd{LinkEnd::stopped, {}, end.listened, end.listeningSince};
    if (!batch.empty()) {
      for (const FeedPtr& feed : batch.announce) logInfo("Listening to the '%s' database channel\n", feed->channel);
      DbResult<void> unlistened = co_await unlistenAll(conn.conn(), serverCtx_, batch.unlisten);
      std::vector<std::pair<std::string, DbError>> refused;
      std::optional<DbError> failure;
      if (!unlistened) {
        failure = unlistened.error();
      } else {
        DbResult<std::vector<RefusedName>> listened =
            co_await listenAll(conn.conn(), serverCtx_, batch.listen, isNameError);
        if (!listened) {
          failure = listened.error();
        } else {
          for (RefusedName& r : *listened) refused.emplace_back(batch.listen[r.index], std::move(r.error));
        }
      }
      applyBatch(link, batch, refused, !failure);
      if (failure) {
        // A lost connection, or one the database would not LISTEN on for another reason (a
        // hot standby, no room for notifications): either way its names go to a new one.
        end.kind = conn->isClosed() ? LinkEnd::lost : LinkEnd::failed;
        end.error = *failure;
        co_return end;
      }
      if (!batch.listen.empty()) link->relistening.end(batch.listen.size() - refused.size());
      if (!batch.listen.empty() && !end.listened) {
        end.listened = true;
        end.listeningSince = Clock::now();
      }
    }
    DbResult<std::vector<Notification>> got =
        co_await runOn(conn->executor(), takeNotifications(conn.conn(), serverCtx_));
    if (!got) {
      end.kind = LinkEnd::lost;
      end.error = got.error();
      co_return end;
    }
    if (!got->empty()) co_await dispatch(link, std::move(got).value());
  }
}

asio::awaitable<void> SharedListener::dispatch(const LinkPtr& link, std::vector<Notification> notes) {
  std::vector<FeedPtr> touched;  // the feeds that got notifications
  std::vector<FeedPtr> starting;
  {
    std::lock_guard lock(mutex_);
    for (Notification& n : notes) {
      logDebug("NOTIFY received, channel '%s', payload '%s'", n.channel, *n.payload);
      auto it = names_.find(n.channel);
      // Gone from this link: UNLISTENed (it arrived before that took effect) or refused.
      if (it == names_.end() || it->second.link != link) continue;
      RelayMessage message = std::make_shared<const Notification>(std::move(n));
      for (const FeedPtr& feed : it->second.feeds) {
        if (touched.empty() || touched.back() != feed) touched.push_back(feed);
        if (!feed->delivering) {
          feed->delivering = true;
          starting.push_back(feed);
        }
        feed->backlog.push_back(message);
        ++link->backlog;
      }
    }
  }
  for (FeedPtr& feed : starting) asio::co_spawn(link->strand, deliverBacklog(std::move(feed), link), asio::detached);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  // Back-pressure: a channel too far behind, or the link as a whole, stops the intake here.
  auto behind = [&] {
    if (link->backlog > kLinkBacklog) return true;
    return std::any_of(touched.begin(), touched.end(),
                       [](const FeedPtr& f) { return f->backlog.size() > kChannelBacklog && !f->ctx->done(); });
  };
  while (behind() && !serverCtx_->done()) {
    (void)co_await (link->room.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    serverCtx_->asyncWait(asio::as_tuple(asio::use_awaitable)));
  }
}

// One channel's deliveries, in order, a run (up to Relay::kRunLength) at a time, until its
// backlog is empty or its feed stopped.
asio::awaitable<void> SharedListener::deliverBacklog(FeedPtr feed, LinkPtr link) {
  while (!feed->backlog.empty()) {
    if (feed->ctx->done()) {
      link->backlog -= feed->backlog.size();
      feed->backlog.clear();
      break;
    }
    auto run = std::make_shared<std::vector<RelayMessage>>();
    while (run->size() < Relay::kRunLength && !feed->backlog.empty()) {
      run->push_back(std::move(feed->backlog.front()));
      feed->backlog.pop_front();
    }
    link->backlog -= run->size();
    link->room.cancel();  // the link may be waiting for room
    co_await feed->relay->deliver(feed->ctx, RelayRun(std::move(run)));
  }
  feed->delivering = false;
  link->room.cancel();
}

}  // namespace tolvane
