// A loop's lane writing each of its sockets as its walk reaches them: sockets that fail, leave or close their relay
// mid-walk.
//
// On its own loop, a session's step runs inside the lane's push rather than being posted, so
// whatever the step ends (its socket, its subscription, the relay's last subscription, the last
// hold on the relay) ends while the lane is still walking the loop's other sockets. These tests
// run real sessions over loopback connections and check that the walk goes on for the others,
// that every session that failed lets go of everything, and that nothing is used after it went.
#include <poll.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame_client.h"
#include "web/ws/ws_session.h"

namespace tolvane {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

RelayRun runOf(const std::vector<std::string>& payloads) {
  auto run = std::make_shared<std::vector<RelayMessage>>();
  for (const std::string& p : payloads) {
    run->push_back(
        std::make_shared<const Notification>(Notification{7, "orders", std::make_shared<const std::string>(p)}));
  }
  return run;
}

// The delivery holds the relay for as long as it runs, as a listener's task does.
asio::awaitable<void> deliverHolding(BcastRelay relay, Context::Ptr ctx, RelayRun run) {
  co_await relay->deliver(std::move(ctx), std::move(run));
}

// One loop run by one thread, and the sessions of some sockets on it.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;

  void start() {
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // A round trip through the loop: what was queued there before has run.
  void drain() { asio::post(io, asio::use_future).wait_for(5s); }
};

// One socket: its client end, a weak view of its server end, and the server end's descriptor,
// watched to see the client's reset arrive before anything is written to it.
struct Socket {
  FrameClient client;
  std::weak_ptr<WsSocket> server;
  int fd = -1;
  Context::Ptr ctx;

  // Waits until the server's end has seen the client's reset, so that its next write fails.
  bool resetArrived() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }
};

// Opens a socket on loop, subscribed to relay, and starts its session.
void openSocket(Socket& s, Loop& loop, const BcastRelay& relay, const Context::Ptr& serverCtx) {
  tcp::acceptor acceptor(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(s.client.connect(acceptor.local_endpoint().port()));
  tcp::socket server(loop.io.get_executor());
  acceptor.accept(server);
  s.fd = server.native_handle();
  auto ws = WsSocket::create(std::move(server));
  s.server = ws;
  Result<std::shared_ptr<Subscription>> subscription = relay->subscribe(QueueBounds{}, loop.io.get_executor());
  ASSERT_TRUE(subscription.ok());
  s.ctx = Context::withCancel(serverCtx);
  startSocketSession(0, std::move(ws), std::move(subscription).value(), s.ctx);
}

// The next text frame the client reads; pings that come first (a slow run can reach the ping
// period) are skipped.
WireFrame readText(FrameClient& client) {
  for (;;) {
    WireFrame f = client.readFrame();
    if (f.first != kFinalPing) return f;
  }
}

// True once every session in sockets has let go of its socket, looking at the loops in between.
bool sessionsGone(const std::vector<Socket*>& sockets, const std::vector<Loop*>& loops) {
  for (int i = 0; i < 500; ++i) {
    for (Loop* loop : loops) loop->drain();
    bool gone = true;
    for (Socket* s : sockets) gone = gone && s->server.expired();
    if (gone) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct WalkCase {
  const char* name;
  std::set<int> reset;        // the sockets whose clients reset before the delivery
  bool closeWhenEmptied;      // the relay's hook closes it at once, inside the step that emptied it
  bool sessionsHoldTheRelay;  // nothing but the sessions and the delivery holds the relay
};

class SessionWalk : public ::testing::TestWithParam<WalkCase> {
 protected:
  static constexpr int kSockets = 6;

  void TearDown() override {
    serverCtx_->cancel();
    std::vector<Socket*> all;
    for (Socket& s : sockets_) all.push_back(&s);
    EXPECT_TRUE(sessionsGone(all, {&loop_})) << "a session outlived the server context";
    if (relay_) relay_->close();
    loop_.stop();
  }

  Loop loop_;
  Context::Ptr serverCtx_ = Context::withCancel(Context::background());
  BcastRelay relay_;
  Socket sockets_[kSockets];
};

// Every socket's session is on one loop, so the lane's one walk over the loop's queues runs each
// session's step in turn. Those that fail their write end inside the walk; the others get every
// notification in order, and a relay left without subscriptions (closed by its hook, or let go
// of by everything but its sessions) ends without anything of it used after it went.
TEST_P(SessionWalk, TheWalkGoesOnPastSocketsThatEndInIt) {
  const WalkCase& c = GetParam();
  std::weak_ptr<Relay> weakRelay;
  relay_ = Relay::create([close = c.closeWhenEmptied](const BcastRelay& relay) {
    if (close) relay->close();
  });
  weakRelay = relay_;
  for (Socket& s : sockets_) openSocket(s, loop_, relay_, serverCtx_);
  loop_.start();
  loop_.drain();  // every session has started and watches its queue

  std::vector<Socket*> failed;
  std::vector<Socket*> kept;
  for (int i = 0; i < kSockets; ++i) {
    if (c.reset.count(i) == 0) {
      kept.push_back(&sockets_[i]);
      continue;
    }
    sockets_[i].client.reset();
    ASSERT_TRUE(sockets_[i].resetArrived()) << "socket " << i;
    failed.push_back(&sockets_[i]);
  }

  const std::vector<std::string> payloads{"one", "two", "three"};
  BcastRelay delivering = c.sessionsHoldTheRelay ? std::move(relay_) : relay_;
  std::future<void> delivered =
      asio::co_spawn(loop_.io, deliverHolding(std::move(delivering), serverCtx_, runOf(payloads)), asio::use_future);
  ASSERT_EQ(delivered.wait_for(10s), std::future_status::ready);

  for (Socket* s : kept) {
    for (const std::string& p : payloads) ASSERT_EQ(readText(s->client), (WireFrame{kFinalText, p}));
  }
  EXPECT_TRUE(sessionsGone(failed, {&loop_})) << "a session whose write failed outlived its socket";
  for (Socket* s : failed) EXPECT_TRUE(s->ctx->done());
  for (Socket* s : kept) EXPECT_FALSE(s->ctx->done()) << "a socket that reads was dropped";

  if (kept.empty() && c.sessionsHoldTheRelay) {
    loop_.drain();
    EXPECT_TRUE(weakRelay.expired()) << "the relay outlived its last subscription and delivery";
  }
  if (kept.empty() && c.closeWhenEmptied) {
    EXPECT_TRUE(relay_->isClosed());
  }
  if (!kept.empty() && relay_) {
    // The walk still serves the others after the failures.
    std::future<void> again = asio::co_spawn(loop_.io, relay_->deliver(serverCtx_, runOf({"again"})), asio::use_future);
    ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
    for (Socket* s : kept) EXPECT_EQ(readText(s->client), (WireFrame{kFinalText, "again"}));
    EXPECT_EQ(relay_->subscriptionCount(), kept.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionWalk,
    ::testing::Values(WalkCase{"OneWriteFailsMidWalk", {2}, false, false},
                      WalkCase{"TheFirstAndTheLastFail", {0, 5}, false, false},
                      WalkCase{"EveryWriteFails", {0, 1, 2, 3, 4, 5}, false, false},
                      WalkCase{"TheLastToLeaveClosesTheRelayInTheWalk", {0, 1, 2, 3, 4, 5}, true, false},
                      WalkCase{"TheSessionsHoldTheLastOfTheRelay", {0, 1, 2, 3, 4, 5}, false, true},
                      WalkCase{"SomeFailWhileTheSessionsHoldTheRelay", {1, 3}, false, true}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// Sockets on several loops, delivered to from another loop (as a listener's task does), while
// some clients reset midway: each loop's walk runs its sessions' steps from its own thread, the
// failed ones end in their walks, and every other socket gets every notification in order, until
// the relay closes and ends them all.
TEST(SessionWalkLoops, ManySocketsOnSeveralLoops) {
  constexpr int kLoops = 4;
  constexpr int kPerLoop = 32;
  constexpr int kRuns = 20;
  Loop loops[kLoops];
  Loop feed;
  Context::Ptr serverCtx = Context::withCancel(Context::background());
  BcastRelay relay = Relay::create();
  std::vector<std::unique_ptr<Socket>> sockets;
  for (int i = 0; i < kLoops * kPerLoop; ++i) {
    sockets.push_back(std::make_unique<Socket>());
    openSocket(*sockets.back(), loops[i % kLoops], relay, serverCtx);
  }
  for (Loop& l : loops) l.start();
  feed.start();

  std::vector<std::string> sent;
  std::vector<Socket*> failed;
  std::vector<Socket*> kept;
  for (int i = 0; i < kLoops * kPerLoop; ++i) (i % 5 == 0 ? failed : kept).push_back(sockets[i].get());
  for (int r = 0; r < kRuns; ++r) {
    if (r == kRuns / 2) {
      for (Socket* s : failed) s->client.reset();
    }
    std::vector<std::string> payloads;
    for (int n = 0; n < 4; ++n) payloads.push_back("run " + std::to_string(r) + " note " + std::to_string(n));
    sent.insert(sent.end(), payloads.begin(), payloads.end());
    std::future<void> done = asio::co_spawn(feed.io, relay->deliver(serverCtx, runOf(payloads)), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  }

  std::vector<Loop*> all;
  for (Loop& l : loops) all.push_back(&l);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(readText(kept[k]->client), (WireFrame{kFinalText, sent[i]})) << "socket " << k << ", frame " << i;
    }
  }
  EXPECT_TRUE(sessionsGone(failed, all)) << "a session whose client reset outlived its socket";
  EXPECT_EQ(relay->subscriptionCount(), kept.size());

  relay->close();
  for (Socket* s : kept) EXPECT_TRUE(s->client.readsEndOfStream());
  EXPECT_TRUE(sessionsGone(kept, all));
  serverCtx->cancel();
  feed.stop();
  for (Loop& l : loops) l.stop();
}

}  // namespace
}  // namespace tolvane
