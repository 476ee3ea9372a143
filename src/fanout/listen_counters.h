// The listeners' counters and their waits to listen again, read by the metrics page and the readiness probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>

#include "core/thread_counters.h"

namespace tolvane {

// Listening connections lost (the database ended the session, or the network to it broke).
extern const Counter listenConnectionsLost;
// Channels that listened again after their connection was lost.
extern const Counter relistens;
// Pooled connections that listeners hold now.
extern const Counter listeningConnections;

// Counts a connection as held by a listener for as long as it lives.
class ListeningConnection {
 public:
  ListeningConnection() { listeningConnections.add(1); }
  ~ListeningConnection() { listeningConnections.add(-1); }
  ListeningConnection(const ListeningConnection&) = delete;
  ListeningConnection& operator=(const ListeningConnection&) = delete;
};

// A listener that has listened and lost its connection waits, with its sockets, until it
// listens again: one per channel listener (or per shared link). Used by its own task only;
// begin and end are rare (a loss, a LISTEN), so they take a short lock of a registry that
// the readiness probe reads.
class ListenWait {
 public:
  using Clock = std::chrono::steady_clock;

  ListenWait() = default;
  ~ListenWait() { end(0); }
  ListenWait(const ListenWait&) = delete;
  ListenWait& operator=(const ListenWait&) = delete;

  // The wait starts now, unless one runs already.
  void begin();
  // The listening connection was lost: counted, and the wait begins.
  void lost() {
    listenConnectionsLost.add();
    begin();
  }
  // Listened: the wait (if one runs) ends and counts `channels` as listening again.
  void end(std::size_t channels);

 private:
  std::multiset<Clock::time_point>::iterator since_;
  bool waiting_ = false;
};

struct ListenWaits {
  std::size_t waiting = 0;  // listeners waiting to listen again
  ListenWait::Clock::duration longest{};
};
// The waits that run now.
ListenWaits currentListenWaits();

}  // namespace tolvane
