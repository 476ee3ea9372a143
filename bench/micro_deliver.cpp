// Micro-benchmark: one delivery to 10,000 registered subscriptions of one loop that all have room.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fanout/relay.h"

namespace {

namespace asio = boost::asio;
using tolvane::RelayMessage;
using tolvane::RelayRun;

constexpr int kSubscriptions = 10000;

struct Fixture {
  asio::io_context io;
  tolvane::Context::Ptr ctx = tolvane::Context::withCancel(tolvane::Context::background());
  tolvane::BcastRelay relay = tolvane::Relay::create();
  std::vector<std::shared_ptr<tolvane::Subscription>> subscriptions;

  // The sockets of one event loop, as the listen endpoint registers them.
  Fixture() {
    for (int i = 0; i < kSubscriptions; ++i)
      subscriptions.push_back(*relay->subscribe(tolvane::QueueBounds{}, io.get_executor()));
  }
  // The hand-off to the loop's lane, and its worker's push into every queue. poll, not run: the
  // worker then waits for the next run, which keeps the loop busy.
  void deliverOnce(const RelayRun& run) {
    asio::co_spawn(io, relay->deliver(ctx, run), asio::detached);
    io.restart();
    io.poll();
  }
  void drain() {
    RelayMessage m;
    for (auto& l : subscriptions) l->tryReceive(m);
  }
};

RelayRun oneNotification() {
  auto n = std::make_shared<const tolvane::Notification>(
      tolvane::Notification{1, "orders", std::make_shared<const std::string>(R"({"id":1})")});
  return std::make_shared<const std::vector<RelayMessage>>(1, std::move(n));
}

double nsPerSubscription(double totalNs, const benchmark::State& state) {
  return totalNs / (static_cast<double>(state.iterations()) * kSubscriptions);
}

// One delivery: one hand-off to the lane, then per subscription a reference count and a short
// lock on its queue.
// Manual time: only the delivery is timed, not the draining between rounds.
void BM_DeliverToSubscriptionsWithRoom(benchmark::State& state) {
  Fixture f;
  RelayRun run = oneNotification();
  double totalNs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    f.deliverOnce(run);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    totalNs += took.count() * 1e9;
    f.drain();
  }
  state.counters["ns_per_subscription"] = nsPerSubscription(totalNs, state);
}
BENCHMARK(BM_DeliverToSubscriptionsWithRoom)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same with the readers' side: delivery plus every subscription taking its copy.
void BM_DeliverAndDrain(benchmark::State& state) {
  Fixture f;
  RelayRun run = oneNotification();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    f.deliverOnce(run);
    f.drain();
  }
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  state.counters["ns_per_subscription"] = nsPerSubscription(took.count(), state);
}
BENCHMARK(BM_DeliverAndDrain)->Unit(benchmark::kMicrosecond);

}  // namespace
