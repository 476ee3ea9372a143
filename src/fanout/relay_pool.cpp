// Relay pool lookups and the socket context of the server context.
#include "fanout/relay_pool.h"

#include <utility>

#include "core/log.h"

namespace tolvane {

BcastRelay RelayPool::GetRelay(std::string_view channel) {
  auto it = relays_.find(channel);
  if (it != relays_.end()) return it->second;
  return relays_.emplace(std::string(channel), Relay::create()).first->second;
}

bool RelayPool::HasChannel(std::string_view channel) const { return relays_.find(channel) != relays_.end(); }

bool RelayPool::removeRelay(std::string_view channel, const BcastRelay& relay) {
  auto it = relays_.find(channel);
  if (it == relays_.end() || it->second != relay) return false;
  relays_.erase(it);
  return true;
}

SocketContext makeSocketContext(std::shared_ptr<Pool> db) {
  return SocketContext{std::make_shared<RelayPool>(), std::make_shared<std::mutex>(), std::move(db)};
}

Context::Ptr makeServerContext(SocketContext sc) {
  return Context::withValue(Context::background(), std::string(kSocketContextKey), std::move(sc));
}

const SocketContext& socketContextOf(const Context& ctx) {
  const SocketContext* sc = ctx.value<SocketContext>(kSocketContextKey);
  if (sc == nullptr) logFatal("Context carries no socket context");
  return *sc;
}

}  // namespace tolvane
