// A session with CloseHandshake over a real loopback connection: pongs, the answered close, the faults, a client gone.
#include "web/ws/ws_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "client_frame_builder.h"
#include "frame_client.h"
#include "web/ws/ws_session.h"

namespace tolvane {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kFinalClose = 0x88;
constexpr std::uint8_t kFinalPong = 0x8A;

std::string code(std::uint16_t c) { return {static_cast<char>(c >> 8), static_cast<char>(c)}; }

// One session started with closeHandshake, its client a FrameClient. The socket lives on a strand
// of a loop run by two threads, so that its reads, writes and wakes are proven to keep to its
// executor, not to one thread.
class AnsweringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(client_.connect(acceptor.local_endpoint().port()));
    tcp::socket server(strand_);
    acceptor.accept(server);
    auto ws = WsSocket::create(std::move(server));
    socket_ = ws;
    Result<std::shared_ptr<Subscription>> subscription = relay_->subscribe(QueueBounds{}, strand_);
    ASSERT_TRUE(subscription.ok());
    for (std::thread& t : threads_) t = std::thread([this] { io_.run(); });
    startSocketSession(1, std::move(ws), std::move(subscription).value(), Context::withCancel(serverCtx_),
                       SocketTerms{.expiry = {}, .slot = {}, .closeHandshake = true});
  }

  void TearDown() override {
    serverCtx_->cancel();
    EXPECT_TRUE(sessionGone(10s));
    relay_->close();
    io_.stop();  // the loop's read watch keeps a wait queued for as long as the loop lives
    for (std::thread& t : threads_) t.join();
  }

  // True once the session has closed its socket and let go of it and of its subscription.
  bool sessionGone(std::chrono::milliseconds within) {
    const Clock::time_point until = Clock::now() + within;
    do {
      asio::post(strand_, asio::use_future).wait_for(1s);
      if (socket_.expired() && relay_->subscriptionCount() == 0) return true;
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < until);
    return false;
  }

  bool deliver(std::string payload) {
    auto run = std::make_shared<std::vector<RelayMessage>>();
    run->push_back(std::make_shared<const Notification>(
        Notification{7, "orders", std::make_shared<const std::string>(std::move(payload))}));
    std::future<void> done =
        asio::co_spawn(strand_, relay_->deliver(serverCtx_, RelayRun(std::move(run))), asio::use_future);
    return done.wait_for(10s) == std::future_status::ready;
  }

  // The next frame that is not one of the session's own pings.
  WireFrame nextAnswer() {
    WireFrame f = client_.readFrame();
    while (f.first == kFinalPing) f = client_.readFrame();
    return f;
  }

  asio::io_context io_{2};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  asio::executor_work_guard<asio::io_context::executor_type> running_ = asio::make_work_guard(io_);
  std::thread threads_[2];
  FrameClient client_;
  BcastRelay relay_ = Relay::create();
  Context::Ptr serverCtx_ = Context::withCancel(Context::background());
  std::weak_ptr<WsSocket> socket_;
};

// A ping is answered with its own data, also one that does not fit into the landing area, and
// the socket goes on: notifications still come, pongs and data from the client change nothing.
TEST_F(AnsweringSession, APingIsAnsweredWithAPongOfItsDataAndTheSocketGoesOn) {
  const std::string longData(125, 'q');
  ASSERT_TRUE(client_.send(clientFrame(0x8A, "ping") + clientFrame(0x81, "hello") + clientFrame(0x89, "abc")));
  EXPECT_EQ(nextAnswer(), (WireFrame{kFinalPong, "abc"}));
  ASSERT_TRUE(client_.send(clientFrame(0x89, longData)));
  EXPECT_EQ(nextAnswer(), (WireFrame{kFinalPong, longData}));
  ASSERT_TRUE(deliver("still here"));
  EXPECT_EQ(nextAnswer(), (WireFrame{kFinalText, "still here"}));
}

// Past a flood of data frames (more than one turn of reads takes), a ping is still answered.
TEST_F(AnsweringSession, APingAfterMegabytesOfDataIsAnswered) {
  const std::string block = clientFrame(0x82, std::string(64 * 1024, 'd'));
  std::thread sender([&] {
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(client_.send(block));
    ASSERT_TRUE(client_.send(clientFrame(0x89, "end")));
  });
  EXPECT_EQ(nextAnswer(), (WireFrame{kFinalPong, "end"}));
  sender.join();
}

struct EndCase {
  const char* name;
  std::string sent;
  std::string closePayload;  // of the close frame that answers
};

const EndCase kEnds[] = {
    {"close 1000", clientFrame(0x88, code(1000) + "bye"), code(1000)},
    {"close 4000", clientFrame(0x88, code(4000)), code(4000)},
    {"close without code", clientFrame(0x88, ""), ""},
    {"close after a ping", clientFrame(0x89, "p") + clientFrame(0x88, code(1001)), code(1001)},
    {"unmasked", clientFrame(0x81, "text", false), code(1002)},
    {"reserved bits", clientFrame(0xF1, "text"), code(1002)},
    {"control over 125 bytes", clientFrame(0x89, std::string(126, 'p')), code(1002)},
    {"unknown opcode", clientFrame(0x85, "x"), code(1002)},
    {"invalid close code", clientFrame(0x88, code(1005)), code(1002)},
    {"frame over 64 KiB", clientFrame(0x82, std::string(64 * 1024 + 1, 'd')), code(1009)},
};

class AnsweringSessionEnds : public AnsweringSession, public ::testing::WithParamInterface<EndCase> {};

// The close frame comes first (a pong still waiting is dropped), then the end of the stream, and
// the session is gone well before its next ping would have been due.
TEST_P(AnsweringSessionEnds, IsAnsweredWithACloseFrameAndTheSocketClosesAtOnce) {
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(client_.send(GetParam().sent));
  WireFrame f = nextAnswer();
  if (f.first == kFinalPong) f = nextAnswer();
  EXPECT_EQ(f, (WireFrame{kFinalClose, GetParam().closePayload}));
  EXPECT_TRUE(client_.readsEndOfStream());
  EXPECT_TRUE(sessionGone(1s));
  EXPECT_LT(Clock::now() - sent, kPingPeriod);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnsweringSessionEnds, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return caseName(info.param.name); });

// A client that answers the session's pings has its pong left unread until the next ping, and
// the socket's low-water mark just above it, so that the pong wakes nothing; its close frame,
// behind the pong or ahead of it, is still answered at once.
TEST_F(AnsweringSession, AClientThatAnswersPingsIsHeardAtOnce) {
  const std::string pong = clientFrame(0x8A, "ping");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client_.readFrame(), (WireFrame{kFinalPing, "ping"}));
    ASSERT_TRUE(client_.send(pong));
  }
  std::this_thread::sleep_for(50ms);  // the second pong waits unread
  ASSERT_TRUE(client_.send(clientFrame(0x89, "x")));
  EXPECT_EQ(nextAnswer(), (WireFrame{kFinalPong, "x"}));
  // The third ping's pong comes only after the close: the close alone is below the mark.
  ASSERT_EQ(client_.readFrame(), (WireFrame{kFinalPing, "ping"}));
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(client_.send(clientFrame(0x88, code(1000))));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client_.send(pong));
  EXPECT_EQ(nextAnswer(), (WireFrame{kFinalClose, code(1000)}));
  EXPECT_LT(Clock::now() - sent, 500ms);
  EXPECT_TRUE(client_.readsEndOfStream());
}

// The pongs of several pings wait unread together, in the kernel's buffer, and a close frame
// behind them is still answered at once.
TEST_F(AnsweringSession, PongsOfSeveralPingsWaitTogetherAndACloseBehindThemIsHeard) {
  const std::string pong = clientFrame(0x8A, "ping");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client_.readFrame(), (WireFrame{kFinalPing, "ping"}));
    ASSERT_TRUE(client_.send(pong));
  }
  std::this_thread::sleep_for(50ms);
  // The first pong woke the session (nothing was known of the client yet); the next two did not.
  std::promise<std::size_t> waiting;
  asio::post(strand_, [this, &waiting] {
    boost::system::error_code ec;
    std::shared_ptr<WsSocket> ws = socket_.lock();
    waiting.set_value(ws ? ws->socket().available(ec) : 0);
  });
  EXPECT_EQ(waiting.get_future().get(), 2 * pong.size());
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(client_.send(clientFrame(0x88, code(1001))));
  EXPECT_EQ(nextAnswer(), (WireFrame{kFinalClose, code(1001)}));
  EXPECT_LT(Clock::now() - sent, 500ms);
  EXPECT_TRUE(client_.readsEndOfStream());
}

// A client that goes away without a close is closed when its end of the stream is read, not at
// the next failed ping.
TEST_F(AnsweringSession, AClientThatLeavesIsClosedAtOnce) {
  const Clock::time_point left = Clock::now();
  client_.reset();
  EXPECT_TRUE(sessionGone(1s));
  EXPECT_LT(Clock::now() - left, kPingPeriod);
}

}  // namespace
}  // namespace tolvane
