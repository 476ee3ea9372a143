// The listeners' counters and the registry of their waits to listen again.
#include "fanout/listen_counters.h"

#include <mutex>

namespace tolvane {
namespace {

struct WaitRegistry {
  std::mutex mutex;  // map steps only
  std::multiset<ListenWait::Clock::time_point> since;
};

WaitRegistry& registry() {
  static WaitRegistry* r = new WaitRegistry;  // never destroyed: tasks may end while the process does
  return *r;
}

}  // namespace

const Counter listenConnectionsLost;
const Counter relistens;
const Counter listeningConnections;

void ListenWait::begin() {
  if (waiting_) return;
  WaitRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  since_ = r.since.insert(Clock::now());
  waiting_ = true;
}

void ListenWait::end(std::size_t channels) {
  if (!waiting_) return;
  {
    WaitRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.since.erase(since_);
  }
  waiting_ = false;
  relistens.add(static_cast<std::int64_t>(channels));
}

ListenWaits currentListenWaits() {
  WaitRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  ListenWaits waits;
  waits.waiting = r.since.size();
  if (!r.since.empty()) waits.longest = ListenWait::Clock::now() - *r.since.begin();
  return waits;
}

}  // namespace tolvane
