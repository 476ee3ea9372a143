// The socket session over a real loopback connection, read frame by frame on the client's end: notifications,
// pings, a peer that has gone, the relay closing and the context ending.
#include "web/ws/ws_session.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_client.h"
#include "web/ws/ping_wheel.h"

namespace tolvane {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RelayMessage note(std::string payload) {
  return std::make_shared<const Notification>(
      Notification{7, "orders", std::make_shared<const std::string>(std::move(payload))});
}

// One session as the endpoint starts it: its socket on a loop run by one thread, its subscription
// with a relay pushing on that loop, its context a child of a server context. The client end is a
// FrameClient that reads what the session writes.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint().port(), receiveBuffer());
    tcp::socket server(io_.get_executor());
    acceptor.accept(server);
    auto ws = WsSocket::create(std::move(server));
    socket_ = ws;
    Result<std::shared_ptr<Subscription>> subscription = relay_->subscribe(queueBounds(), io_.get_executor());
    ASSERT_TRUE(subscription.ok());
    ctx_->onDone([ended = ended_] { ended->set_value(); });
    thread_ = std::thread([this] { io_.run(); });
    started_ = Clock::now();
    startSocketSession(1, std::move(ws), std::move(subscription).value(), ctx_, terms());
  }

  // What the session is started with; a plain socket has none.
  virtual SocketTerms terms() { return {}; }

  void TearDown() override {
    serverCtx_->cancel();
    EXPECT_TRUE(sessionGone()) << "the session outlived its context";
    relay_->close();
    io_.stop();
    thread_.join();
  }

  // The client's receive buffer; 0 for the system's default.
  virtual int receiveBuffer() const { return 0; }
  // The bounds of the socket's queue.
  virtual QueueBounds queueBounds() const { return {}; }

  // Hands the notifications to the relay as one delivery, as a listener does with what its
  // connection received together; true once the relay has taken them.
  bool deliver(std::vector<std::string> payloads) {
    auto run = std::make_shared<std::vector<RelayMessage>>();
    for (std::string& p : payloads) run->push_back(note(std::move(p)));
    std::future<void> done =
        asio::co_spawn(io_, relay_->deliver(serverCtx_, RelayRun(std::move(run))), asio::use_future);
    return done.wait_for(10s) == std::future_status::ready;
  }

  bool contextEnds() { return endedFuture_.wait_for(10s) == std::future_status::ready; }

  // True once the session has let go of its socket (and so of itself) and its subscription.
  bool sessionGone() {
    for (int i = 0; i < 1000; ++i) {
      // A round trip through the loop: whatever the session had queued there has run.
      asio::post(io_, asio::use_future).wait_for(1s);
      if (socket_.expired() && relay_->subscriptionCount() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  FrameClient client_;
  BcastRelay relay_ = Relay::create();
  Context::Ptr serverCtx_ = Context::withCancel(Context::background());
  Context::Ptr ctx_ = Context::withCancel(serverCtx_);
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::future<void> endedFuture_ = ended_->get_future();
  std::weak_ptr<WsSocket> socket_;
  std::thread thread_;
  Clock::time_point started_;
};

struct PayloadCase {
  const char* name;
  std::size_t length;
};

class SessionPayloads : public SessionTest, public ::testing::WithParamInterface<PayloadCase> {};

// Each notification is one final text frame carrying its payload unchanged: the next one read
// right after it is the next notification's frame. The largest does not fit into the socket's
// buffers, so it is finished by the asynchronous write.
TEST_P(SessionPayloads, ANotificationIsWrittenAsOneTextFrame) {
  std::string payload(GetParam().length, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(deliver({payload}));
  EXPECT_EQ(client_.readFrame(), (WireFrame{kFinalText, payload}));
  ASSERT_TRUE(deliver({"next"}));
  EXPECT_EQ(client_.readFrame(), (WireFrame{kFinalText, "next"}));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SessionPayloads,
    ::testing::Values(PayloadCase{"Empty", 0}, PayloadCase{"Short", 125}, PayloadCase{"SixteenBitLength", 126},
                      PayloadCase{"SixtyFourBitLength", 65536}, PayloadCase{"LargerThanTheSocketBuffers", 8 << 20}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

// More notifications than one write carries, in several deliveries and with payloads past the
// byte limit of a write: each its own frame, every one, in order.
TEST_F(SessionTest, ManyNotificationsArriveInOrderEachItsOwnFrame) {
  std::vector<std::string> sent;
  for (int run = 0; run < 4; ++run) {
    std::vector<std::string> payloads;
    for (int i = 0; i < 16; ++i) {
      const std::size_t length = (run * 16 + i) % 7 == 0 ? 30000 : 10;
      payloads.push_back(std::to_string(run * 16 + i));
      payloads.back().append(length, '.');
    }
    sent.insert(sent.end(), payloads.begin(), payloads.end());
    ASSERT_TRUE(deliver(std::move(payloads)));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(client_.readFrame(), (WireFrame{kFinalText, sent[i]})) << "frame " << i;
  }
}

// With nothing to send, the first ping goes out once the ping period has passed since the start.
TEST_F(SessionTest, APingIsWrittenWhenDue) {
  EXPECT_EQ(client_.readFrame(), (WireFrame{kFinalPing, "ping"}));
  EXPECT_GE(Clock::now() - started_, kPingPeriod);
  // Notifications still go out after it.
  ASSERT_TRUE(deliver({"after the ping"}));
  EXPECT_EQ(client_.readFrame(), (WireFrame{kFinalText, "after the ping"}));
}

// A client that reset the connection: the next write fails, the subscription goes (so the
// channel's deliveries do not wait on the socket), the context ends and the socket is closed,
// without waiting for the next ping.
TEST_F(SessionTest, AFailedWriteEndsTheSession) {
  client_.reset();
  for (int i = 0; i < 100 && ctx_->done() == false; ++i) {
    ASSERT_TRUE(deliver({"to nobody"}));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(contextEnds());
  EXPECT_LT(Clock::now() - started_, kPingPeriod);
  EXPECT_TRUE(serverCtx_->done() == false) << "only the socket's own context ends";
  EXPECT_TRUE(sessionGone());
}

// The relay closing (its channel refused) closes the socket, without a close frame.
TEST_F(SessionTest, TheRelayClosingClosesTheSocket) {
  relay_->close();
  EXPECT_TRUE(client_.readsEndOfStream());
  EXPECT_TRUE(contextEnds());
  EXPECT_TRUE(sessionGone());
}

// The end of the server context closes the socket, without a close frame.
TEST_F(SessionTest, TheContextEndingClosesTheSocket) {
  ASSERT_TRUE(deliver({"before"}));
  EXPECT_EQ(client_.readFrame(), (WireFrame{kFinalText, "before"}));
  serverCtx_->cancel();
  EXPECT_TRUE(client_.readsEndOfStream());
  EXPECT_TRUE(sessionGone());
}

// A socket admitted with a token that expires soon, and a slot that counts whether it is held.
class ExpiringSessionTest : public SessionTest {
 protected:
  static constexpr auto kLife = 300ms;
  SocketTerms terms() override {
    auto held = held_;
    held->store(true);
    return SocketTerms{Clock::now() + kLife,
                       std::shared_ptr<const void>(held.get(), [held](const void*) { held->store(false); })};
  }
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

// At the expiry (before any ping is due) the client gets a close frame with 1008 and the
// reason, then the end of the stream; the session ends and lets go of its slot.
TEST_F(ExpiringSessionTest, TheExpiryClosesWith1008) {
  ASSERT_TRUE(deliver({"while valid"}));
  EXPECT_EQ(client_.readFrame(), (WireFrame{kFinalText, "while valid"}));
  EXPECT_TRUE(held_->load());
  EXPECT_EQ(client_.readFrame(), (WireFrame{0x88, std::string("\x03\xF0", 2) + "token expired"}));
  const auto closedAfter = Clock::now() - started_;
  EXPECT_GE(closedAfter, kLife);
  EXPECT_LT(closedAfter, kLife + 2 * PingWheel::kTick + 100ms);
  EXPECT_TRUE(client_.readsEndOfStream());
  EXPECT_TRUE(contextEnds());
  EXPECT_TRUE(sessionGone());
  EXPECT_FALSE(held_->load()) << "the slot outlived the session";
}

// A client that holds little and reads nothing, on a socket whose queue holds 8 notifications.
class StuckClientTest : public SessionTest {
  int receiveBuffer() const override { return 4096; }
  QueueBounds queueBounds() const override { return {8, 1 << 20}; }
};

// A socket whose write waits for room while its queue fills is dropped as soon as its queue
// overflows: it does not wait for the write's time limit, and the relay never waits on it.
TEST_F(StuckClientTest, AnOverflowingQueueDropsTheSocketAtOnce) {
  ASSERT_TRUE(deliver({std::string(16 << 20, 'x')}));
  ASSERT_TRUE(client_.bytesArrive());  // the write has begun, and cannot end while nothing is read
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(deliver({"queued"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ctx_->done()) << "dropped before its queue was full";
  const Clock::time_point overflowed = Clock::now();
  ASSERT_TRUE(deliver({"one too many"}));
  ASSERT_TRUE(contextEnds());
  EXPECT_TRUE(sessionGone());
  EXPECT_LT(Clock::now() - overflowed, kWriteTimeout - 3s);
  EXPECT_TRUE(serverCtx_->done() == false) << "only the socket's own context ends";
}

// The end of the context does not wait for a write that waits for room: the write is
// aborted and the session ends long before the write's time limit.
TEST_F(StuckClientTest, TheContextEndingAbortsAWaitingWrite) {
  ASSERT_TRUE(deliver({std::string(16 << 20, 'x')}));
  ASSERT_TRUE(client_.bytesArrive());  // the write has begun, and cannot end while nothing is read
  ASSERT_TRUE(deliver({"queued"}));    // waits in the mailbox meanwhile
  const Clock::time_point cancelled = Clock::now();
  serverCtx_->cancel();
  ASSERT_TRUE(sessionGone());
  EXPECT_LT(Clock::now() - cancelled, kWriteTimeout - 1s);
}

}  // namespace
}  // namespace tolvane
