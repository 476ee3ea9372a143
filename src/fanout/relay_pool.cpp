// Relay pool lookups and the making of the socket context.
#include "fanout/relay_pool.h"

#include <utility>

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

}  // namespace tolvane
