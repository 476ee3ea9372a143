// SharedListener's book-keeping: names, feeds and links, the spreading rule, and each batch's outcome.
#include "fanout/shared_listener.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/log.h"
#include "db/connection.h"
#include "db/pool.h"

namespace tolvane {

namespace asio = boost::asio;

SharedListener::Link::Link(const asio::any_io_executor& ex, const Context::Ptr& serverCtx)
    : strand(asio::make_strand(ex)),
      ctx(Context::withCancel(serverCtx)),
      room(strand, asio::steady_timer::time_point::max()) {}

SharedListener::Feed::Feed(std::weak_ptr<SharedListener> owner, std::string channelName, std::string listenedName,
                           BcastRelay channelRelay, Context::Ptr deliveryCtx, LinkPtr feedLink)
    : channel(std::move(channelName)),
      listened(std::move(listenedName)),
      relay(std::move(channelRelay)),
      ctx(std::move(deliveryCtx)),
      link(std::move(feedLink)),
      owner_(std::move(owner)) {}

void SharedListener::Feed::stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  ctx->cancel();
  if (std::shared_ptr<SharedListener> owner = owner_.lock()) owner->remove(*this);
  markEnded();  // no effect once it has listened
}

std::shared_ptr<SharedListener> SharedListener::create(Context::Ptr serverCtx, std::shared_ptr<Pool> db,
                                                       asio::any_io_executor ex, std::size_t perConnection) {
  return std::make_shared<SharedListener>(PrivateTag{}, std::move(serverCtx), std::move(db), std::move(ex),
                                          perConnection);
}

SharedListener::SharedListener(PrivateTag, Context::Ptr serverCtx, std::shared_ptr<Pool> db, asio::any_io_executor ex,
                               std::size_t perConnection)
    : serverCtx_(std::move(serverCtx)),
      db_(std::move(db)),
      ex_(std::move(ex)),
      perConnection_(std::max<std::size_t>(perConnection, 1)) {}

std::shared_ptr<ChannelFeed> SharedListener::add(const std::string& channel, std::string listened, BcastRelay relay) {
  FeedPtr feed;
  bool listensNow = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = names_.try_emplace(listened);
    Name& name = it->second;
    if (fresh) {
      name.listened = listened;
      name.link = pickLinkLocked();
      name.link->names.insert(&name);
    }
    feed = std::make_shared<Feed>(weak_from_this(), channel, std::move(listened), std::move(relay),
                                  Context::withCancel(serverCtx_), name.link);
    name.feeds.push_back(feed);
    // A name its link listens to already serves the new channel at once; otherwise the link
    // LISTENs it with the next batch (after an UNLISTEN under way, if there is one).
    listensNow = name.listening && !name.inFlight;
    if (listensNow) {
      feed->announced = true;
    } else {
      markDirtyLocked(name);
    }
  }
  if (listensNow) {
    logInfo("Listening to the '%s' database channel\n", feed->channel);
    feed->markListening();
  }
  return feed;
}

std::vector<std::size_t> SharedListener::namesPerLink() const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> out;
  for (const LinkPtr& link : links_) out.push_back(link->names.size());
  return out;
}

// O(links): the first link with room, else a new link while the pool allows one, else the
// least loaded.
SharedListener::LinkPtr SharedListener::pickLinkLocked() {
  for (const LinkPtr& link : links_) {
    if (link->names.size() < perConnection_) return link;
  }
  if (links_.size() < static_cast<std::size_t>(std::max(db_->limits().maxConns, 1))) {
    auto link = std::make_shared<Link>(ex_, serverCtx_);
    links_.push_back(link);
    // Posted: add runs under relayPoolMutex and this mutex, and the task takes this mutex.
    asio::post(link->strand, [self = shared_from_this(), link] {
      asio::co_spawn(link->strand, runLink(self, link), asio::detached);
    });
    return link;
  }
  return *std::min_element(links_.begin(), links_.end(),
                           [](const LinkPtr& a, const LinkPtr& b) { return a->names.size() < b->names.size(); });
}

void SharedListener::markDirtyLocked(Name& name) {
  if (name.dirty) return;
  name.dirty = true;
  name.link->dirty.push_back(name.listened);
  if (name.link->conn != nullptr) name.link->conn->wake();
}

void SharedListener::eraseLocked(Name& name) {
  LinkPtr link = name.link;
  std::string key = name.listened;
  link->names.erase(&name);
  names_.erase(key);  // a key still in link->dirty is skipped by the next batch
  if (link->names.empty() && !link->retired) retireLocked(link);
}

void SharedListener::retireLocked(const LinkPtr& link) {
  link->retired = true;
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
  // A link that holds a connection gives it back from its own task; one waiting for a
  // connection, or to try again, stops at once.
  if (link->conn != nullptr) {
    link->conn->wake();
  } else {
    link->ctx->cancel();
  }
}

void SharedListener::remove(Feed& feed) {
  std::lock_guard lock(mutex_);
  auto it = names_.find(feed.listened);
  if (it == names_.end()) return;
  Name& name = it->second;
  auto at = std::find_if(name.feeds.begin(), name.feeds.end(), [&](const FeedPtr& f) { return f.get() == &feed; });
  if (at == name.feeds.end()) return;  // a later incarnation of the name
  name.feeds.erase(at);
  if (!name.feeds.empty()) return;
  if (!name.listening && !name.inFlight) {
    eraseLocked(name);
    return;
  }
  markDirtyLocked(name);  // to UNLISTEN, unless a channel comes back first
}

SharedListener::Batch SharedListener::takeBatchLocked(const LinkPtr& link) {
  Batch batch;
  if (link->retired) {
    batch.retire = true;
    return batch;
  }
  std::vector<std::string> dirty = std::move(link->dirty);
  link->dirty.clear();
  for (const std::string& key : dirty) {
    auto it = names_.find(key);
    if (it == names_.end() || it->second.link != link) continue;
    Name& name = it->second;
    name.dirty = false;
    if (name.inFlight) continue;  // its outcome looks at it again
    bool wanted = !name.feeds.empty();
    if (wanted && !name.listening) {
      name.inFlight = true;
      batch.listen.push_back(key);
      for (const FeedPtr& feed : name.feeds) {
        if (feed->announced) continue;
        feed->announced = true;
        batch.announce.push_back(feed);
      }
    } else if (!wanted && name.listening) {
      name.inFlight = true;
      batch.unlisten.push_back(key);
    } else if (!wanted) {
      eraseLocked(name);
    }
  }
  batch.retire = link->retired;  // its last names just went
  return batch;
}

std::size_t SharedListener::feedCountLocked(const Link& link) const {
  std::size_t n = 0;
  for (const Name* name : link.names) n += name->feeds.size();
  return n;
}

void SharedListener::applyBatch(const LinkPtr& link, const Batch& batch,
                                const std::vector<std::pair<std::string, DbError>>& refused, bool done) {
  std::vector<FeedPtr> listening;
  std::vector<FeedPtr> announce;
  std::vector<std::pair<FeedPtr, DbError>> closing;
  {
    std::lock_guard lock(mutex_);
    // After a failure the connection is closed and relistenAll sets every name anew.
    auto settle = [&](const std::string& key) -> Name* {
      auto it = names_.find(key);
      if (it == names_.end() || it->second.link != link) return nullptr;
      it->second.inFlight = false;
      return done ? &it->second : nullptr;
    };
    for (const std::string& key : batch.unlisten) {
      Name* name = settle(key);
      if (name == nullptr) continue;
      name->listening = false;
      if (name->feeds.empty()) {
        eraseLocked(*name);
      } else {
        markDirtyLocked(*name);  // a channel came back while the UNLISTEN ran
      }
    }
    for (const auto& [key, error] : refused) {
      Name* name = settle(key);
      if (name == nullptr) continue;
      for (FeedPtr& feed : name->feeds) closing.emplace_back(std::move(feed), error);
      name->feeds.clear();
      eraseLocked(*name);
    }
    for (const std::string& key : batch.listen) {
      Name* name = settle(key);
      if (name == nullptr) continue;  // refused above, or the batch failed
      name->listening = true;
      if (name->feeds.empty()) markDirtyLocked(*name);  // every channel left while the LISTEN ran
      for (const FeedPtr& feed : name->feeds) {
        listening.push_back(feed);
        if (!feed->announced) {
          feed->announced = true;
          announce.push_back(feed);
        }
      }
    }
  }
  for (const FeedPtr& feed : announce) logInfo("Listening to the '%s' database channel\n", feed->channel);
  for (const FeedPtr& feed : listening) feed->markListening();
  for (const auto& [feed, error] : closing) {
    // The client's choice of name failed, not the database: that channel closes, with its
    // sockets; the relay pool drops it and a later request tries afresh.
    logWarning("Error listening to '%s' channel: %s", feed->channel, error);
    feed->markEnded();
    feed->relay->close();
  }
}

bool SharedListener::relistenAll(const LinkPtr& link) {
  std::lock_guard lock(mutex_);
  link->conn = nullptr;
  std::vector<Name*> names(link->names.begin(), link->names.end());
  for (Name* name : names) {
    name->listening = false;
    name->inFlight = false;
    if (name->feeds.empty()) {
      eraseLocked(*name);
    } else {
      markDirtyLocked(*name);
    }
  }
  return !link->retired;
}

void SharedListener::endLink(const LinkPtr& link) {
  std::vector<FeedPtr> feeds;
  {
    std::lock_guard lock(mutex_);
    link->conn = nullptr;
    if (!link->retired) {
      link->retired = true;
      links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
    }
    for (const Name* name : link->names) feeds.insert(feeds.end(), name->feeds.begin(), name->feeds.end());
  }
  for (const FeedPtr& feed : feeds) feed->markEnded();  // no effect on those that listened
}

FeedFactory sharedFeeds(std::shared_ptr<SharedListener> listener,
                        std::function<std::string(std::string_view)> listenedName) {
  return [listener = std::move(listener), listenedName = std::move(listenedName)](const std::string& channel,
                                                                                  BcastRelay relay) {
    return listener->add(channel, listenedName(channel), std::move(relay));
  };
}

FeedFactory sharedFeeds(std::shared_ptr<SharedListener> listener) {
  return sharedFeeds(std::move(listener), [](std::string_view channel) { return std::string(channel); });
}

}  // namespace tolvane
