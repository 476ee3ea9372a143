// Relay pool: the relay of each channel, and the socket context that hands it to every task.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fanout/relay.h"

namespace tolvane {

class Pool;  // the database pool (db/pool.h)

// Channel name to relay, keyed byte for byte (Orders and orders are two
// channels). Not thread-safe by itself: every call is made under relayPoolMutex.
class RelayPool {
 public:
  // The channel's relay, created empty when the pool has none.
  BcastRelay GetRelay(std::string_view channel);
  bool HasChannel(std::string_view channel) const;
  // Removes the channel's relay when it is still `relay`, so that the next
  // request of the channel starts afresh; a newer relay of the name stays.
  bool removeRelay(std::string_view channel, const BcastRelay& relay);
  std::size_t size() const { return relays_.size(); }

 private:
  std::map<std::string, BcastRelay, std::less<>> relays_;
};

// What the listen handler and every channel listener task are given: a handle, whose
// copies share the same relay pool, lock and database pool.
struct SocketContext {
  std::shared_ptr<RelayPool> relayPool;
  std::shared_ptr<std::mutex> relayPoolMutex;  // held for map steps only, never across a wait
  std::shared_ptr<Pool> db;
};

// A socket context with a new, empty relay pool and lock around the given database pool.
SocketContext makeSocketContext(std::shared_ptr<Pool> db);

}  // namespace tolvane
