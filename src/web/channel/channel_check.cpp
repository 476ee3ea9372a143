// ChannelCheck: the listened name from the name, or from the database when only it can tell, then channelValid.
#include "web/channel/channel_check.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.h"
#include "web/channel/listened_name.h"
#include "web/channel/patterns.h"

namespace tolvane {

namespace asio = boost::asio;

// Name and ctx are taken by value, so the references handed to readByServer stay valid while it is
// suspended.
asio::awaitable<ChannelVerdict> ChannelCheck::check(std::string name, Context::Ptr ctx) {
  const NameEncoding encoding = db_ ? db_->nameEncoding() : NameEncoding::utf8;
  if (std::optional<std::string> listened = listenedChannel(name, encoding)) {
    if (!channelValid(name, *listened)) co_return ChannelVerdict{};
    co_return ChannelVerdict{ChannelVerdict::allowed, std::move(*listened), {}};
  }
  // The listened name is not known yet, so the name stands in for both.
  if (!channelValid(name, name)) co_return ChannelVerdict{};
  ChannelVerdict read = co_await readByServer(name, ctx);
  if (read.kind != ChannelVerdict::allowed) co_return read;
  // Cached readings pass here too: the cache holds how names are read, never a verdict of the
  // patterns.
  if (!channelValid(name, read.listened)) co_return ChannelVerdict{};
  co_return read;
}

asio::awaitable<ChannelVerdict> ChannelCheck::readByServer(const std::string& name, const Context::Ptr& ctx) {
  {
    // Released before the database is asked, so two requests may miss the same name and both ask.
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(name); it != cache_.end())
      co_return ChannelVerdict{ChannelVerdict::allowed, it->second, {}};
  }
  Context::Ptr limited = Context::withCancel(ctx);
  asio::steady_timer limit(co_await asio::this_coro::executor, kNameReadLimit);
  limit.async_wait([limited](boost::system::error_code ec) {
    // An error code means the timer was cancelled or destroyed, as on an early return, and not
    // that the limit passed.
    if (!ec) limited->cancel();
  });
  Result<PooledConn> conn = co_await db_->acquire(limited);
  if (!conn) co_return ChannelVerdict{ChannelVerdict::unknown, {}, conn.errorText()};
  DbResult<std::string> read = co_await (*conn)->readIdentifier(limited, name);
  limit.cancel();
  std::string listened;
  // SQLSTATE class 22 is a data error, an answer about the name itself, and is cached like a
  // success. Other failures return unknown and are not cached.
  if (read) {
    listened = std::move(read).value();
  } else if (read.error().severity == "ERROR" && read.error().sqlstate.starts_with("22")) {
    listened = name;  // bytes or characters the database cannot read: LISTEN refuses the name alike
  } else {
    co_return ChannelVerdict{ChannelVerdict::unknown, {}, read.errorText()};
  }
  std::lock_guard lock(mutex_);
  if (cache_.size() >= kCacheSize) cache_.clear();
  // Does nothing if another request has stored the name meanwhile.
  cache_.emplace(name, listened);
  co_return ChannelVerdict{ChannelVerdict::allowed, std::move(listened), {}};
}

}  // namespace tolvane
