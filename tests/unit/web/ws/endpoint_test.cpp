// The listen endpoint behind a real HTTP server, with raw clients on loopback: the upgrade, notifications as
// frames, the server context ending, a channel refused meanwhile, the answer waiting for the channel to listen,
// the channel limit, and the requests it refuses.
#include "web/ws/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "frame_client.h"
#include "web/http/http_server.h"
#include "web/http/router.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// The RFC 6455 example key and the accept value that belongs to it.
constexpr std::string_view kUpgradeFields =
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";
constexpr std::string_view kSwitchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

std::string upgradeRequest(std::string_view channel) {
  std::string request = "GET /listen/";
  request.append(channel).append(" HTTP/1.1\r\n").append(kUpgradeFields).append("\r\n");
  return request;
}

// A channel's feed as the endpoint sees it: this one listens when the test says, or at once; or,
// as a channel whose name the database refused, closes its relay and ends.
class TestFeed : public ChannelFeed {
 public:
  void stop() override {}
  using ChannelFeed::markEnded;
  using ChannelFeed::markListening;
};

// An HTTP server on an event loop run by one thread, as each of the server's loops is, its listen
// route served by the endpoint with a socket context of its own, whose feeds need no database:
// "orders" and "more*" listen at once, "late" when the test says, "refused" closes its relay.
// The relay of "orders" is there before any request, as when other sockets opened it. At most
// three channels.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config().set("Channels", "orders late refused more*");
    {
      std::lock_guard lock(*sc_.relayPoolMutex);
      orders_ = sc_.relayPool->GetRelay("orders");
    }
    Handler index = [](HttpRequest&, HttpResponse&) -> asio::awaitable<void> { co_return; };
    server_ = std::make_unique<HttpServer>(io_.get_executor(),
                                           buildRoutes("/", std::move(index), webSocketHandler(serverCtx_, sc_)));
    std::future<Result<void>> listening = asio::co_spawn(io_, server_->listen("127.0.0.1:0"), asio::use_future);
    io_.run();
    io_.restart();
    ASSERT_TRUE(listening.get().ok());
    port_ = server_->localEndpoint().port();
    asio::co_spawn(io_, server_->run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  std::shared_ptr<ChannelFeed> makeFeed(const std::string& channel, const BcastRelay& relay) {
    auto feed = std::make_shared<TestFeed>();
    if (channel == "late") late_ = feed;
    if (channel == "late") lateRelay_ = relay;
    if (channel == "orders" || channel.starts_with("more")) feed->markListening();
    if (channel == "refused") {
      asio::post(io_, [feed, relay] {
        relay->close();
        feed->markEnded();
      });
    }
    return feed;
  }

  void TearDown() override {
    serverCtx_->cancel();
    EXPECT_TRUE(subscriptionsAre(0));
    if (lateRelay_) {
      EXPECT_TRUE(subscriptionsAre(0, lateRelay_));
    }
    // Closing the relays ends their lanes' workers, which would otherwise stay suspended on their
    // lanes (each holding the other) when the loop stops; the loop then runs what that posted.
    orders_->close();
    if (lateRelay_) lateRelay_->close();
    for (int i = 0; i < 2; ++i) {
      std::promise<void> ran;
      asio::post(io_, [&ran] { ran.set_value(); });
      ran.get_future().wait();
    }
    io_.stop();
    thread_.join();
    config().set("Channels", "*");
  }

  // A client whose connection has been upgraded.
  std::unique_ptr<FrameClient> upgraded(std::string_view channel = "orders") {
    auto client = std::make_unique<FrameClient>();
    EXPECT_TRUE(client->connect(port_));
    EXPECT_TRUE(client->send(upgradeRequest(channel)));
    EXPECT_EQ(client->readThrough("\r\n\r\n"), kSwitchingProtocols);
    return client;
  }

  // Sockets register with the relay before the 101 answer, and leave it after their session: waits
  // until n are registered.
  bool subscriptionsAre(std::size_t n, const BcastRelay& relay = nullptr) {
    const BcastRelay& r = relay ? relay : orders_;
    for (int i = 0; i < 1000 && r->subscriptionCount() != n; ++i) std::this_thread::sleep_for(10ms);
    return r->subscriptionCount() == n;
  }
  std::shared_ptr<TestFeed> lateFeed() {
    std::lock_guard lock(*sc_.relayPoolMutex);
    return late_;
  }

  bool deliver(std::string payload) {
    auto run = std::make_shared<std::vector<RelayMessage>>();
    run->push_back(std::make_shared<const Notification>(
        Notification{9, "orders", std::make_shared<const std::string>(std::move(payload))}));
    std::future<void> done = asio::co_spawn(asio::make_strand(io_),
                                            orders_->deliver(serverCtx_, RelayRun(std::move(run))), asio::use_future);
    return done.wait_for(10s) == std::future_status::ready;
  }

  asio::io_context io_;
  SocketContext sc_ =
      makeSocketContext(nullptr, io_.get_executor(), ChannelLimits{std::chrono::hours(1), 3, {}},
                        [this](const std::string& channel, BcastRelay relay) { return makeFeed(channel, relay); });
  std::shared_ptr<TestFeed> late_;  // set on the loop, under relayPoolMutex
  BcastRelay lateRelay_;
  Context::Ptr serverCtx_ = Context::withCancel(Context::background());
  BcastRelay orders_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The exact 101 answer, then each of the channel's notifications as one text frame, on every
// socket of the channel.
TEST_F(EndpointTest, UpgradedSocketsGetTheirChannelsNotificationsAsTextFrames) {
  std::unique_ptr<FrameClient> first = upgraded();
  std::unique_ptr<FrameClient> second = upgraded();
  ASSERT_TRUE(subscriptionsAre(2));
  ASSERT_TRUE(deliver("one"));
  ASSERT_TRUE(deliver(std::string(70000, 'z')));
  for (FrameClient* client : {first.get(), second.get()}) {
    EXPECT_EQ(client->readFrame(), (WireFrame{kFinalText, "one"}));
    EXPECT_EQ(client->readFrame(), (WireFrame{kFinalText, std::string(70000, 'z')}));
  }
}

// The end of the server context closes every socket, without a close frame, and their subscriptions go.
TEST_F(EndpointTest, TheServerContextEndingClosesItsSockets) {
  std::unique_ptr<FrameClient> first = upgraded();
  std::unique_ptr<FrameClient> second = upgraded();
  ASSERT_TRUE(subscriptionsAre(2));
  serverCtx_->cancel();
  EXPECT_TRUE(first->readsEndOfStream());
  EXPECT_TRUE(second->readsEndOfStream());
  EXPECT_TRUE(subscriptionsAre(0));
}

// The database refused the channel while its first socket waited for it to listen: the socket
// has its answer, and is closed.
TEST_F(EndpointTest, AChannelRefusedWhileItsSocketWaitsClosesTheSocketAfterTheAnswer) {
  std::unique_ptr<FrameClient> client = upgraded("refused");
  EXPECT_TRUE(client->readsEndOfStream());
}

// The socket of a channel that does not listen yet is registered at once, but answered only once
// the channel listens: from its answer on, it receives everything sent on the channel.
TEST_F(EndpointTest, TheAnswerWaitsUntilTheChannelListens) {
  FrameClient client;
  ASSERT_TRUE(client.connect(port_));
  ASSERT_TRUE(client.send(upgradeRequest("late")));
  std::shared_ptr<TestFeed> feed;
  for (int i = 0; i < 1000 && !(feed = lateFeed()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(feed);
  EXPECT_TRUE(subscriptionsAre(1, lateRelay_));
  EXPECT_FALSE(client.bytesArrive(300ms));
  asio::post(io_, [feed] { feed->markListening(); });
  EXPECT_EQ(client.readThrough("\r\n\r\n"), kSwitchingProtocols);
  // A second socket of the listening channel is answered at once.
  std::unique_ptr<FrameClient> second = upgraded("late");
  ASSERT_TRUE(subscriptionsAre(2, lateRelay_));
}

// A channel that cannot listen yet (no free database connection, say) still has its sockets
// answered, after the wait's limit; they receive what the channel gets once it listens.
TEST_F(EndpointTest, PastTheWaitsLimitTheAnswerComesAnyway) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<FrameClient> client = upgraded("late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kListenWaitLimit);
  EXPECT_TRUE(subscriptionsAre(1, lateRelay_));
}

// A new channel beyond the limit is refused before any upgrade, with 503 and a short reason; the
// channels there are keep taking sockets.
TEST_F(EndpointTest, ANewChannelBeyondTheLimitIsRefusedWith503) {
  std::unique_ptr<FrameClient> a = upgraded("more_a");
  std::unique_ptr<FrameClient> b = upgraded("more_b");  // with orders, three channels
  FrameClient refused;
  ASSERT_TRUE(refused.connect(port_));
  ASSERT_TRUE(refused.send(upgradeRequest("more_c")));
  const std::string head = refused.readThrough("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << head;
  EXPECT_EQ(refused.readExactly(kTooManyChannelsBody.size()), kTooManyChannelsBody);
  {
    std::lock_guard lock(*sc_.relayPoolMutex);
    EXPECT_FALSE(sc_.relayPool->HasChannel("more_c"));
  }
  std::unique_ptr<FrameClient> more = upgraded("orders");
  EXPECT_TRUE(subscriptionsAre(1));
}

// A client that sends frames before it has the answer gets no answer: the connection is closed, and the
// subscription taken for it is closed too.
TEST_F(EndpointTest, BytesSentBeforeTheAnswerCloseTheConnection) {
  FrameClient client;
  ASSERT_TRUE(client.connect(port_));
  ASSERT_TRUE(client.send(upgradeRequest("orders") + std::string("\x81\x80\0\0\0\0", 6)));
  EXPECT_TRUE(client.readsEndOfStream());
  EXPECT_TRUE(subscriptionsAre(0));
}

struct RefusalCase {
  const char* name;
  std::string request;
  std::string statusLine;
  std::string body;
};

class EndpointRefusals : public EndpointTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused request gets its status and body as a plain HTTP answer, and registers nothing.
TEST_P(EndpointRefusals, AnswerWithTheirStatusAndBody) {
  const RefusalCase& c = GetParam();
  FrameClient client;
  ASSERT_TRUE(client.connect(port_));
  ASSERT_TRUE(client.send(c.request));
  const std::string head = client.readThrough("\r\n\r\n");
  EXPECT_TRUE(head.starts_with(c.statusLine + "\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(client.readExactly(c.body.size()), c.body);
  EXPECT_EQ(orders_->subscriptionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, EndpointRefusals,
    ::testing::Values(RefusalCase{"ChannelNotAllowed", upgradeRequest("secret"), "HTTP/1.1 403 Forbidden",
                                  "requested channel 'secret' is not allowed"},
                      RefusalCase{"NotAnUpgrade", "GET /listen/orders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                  "HTTP/1.1 400 Bad Request", "websocket connection failed\n"},
                      RefusalCase{"NotGet",
                                  "POST /listen/orders HTTP/1.1\r\n" + std::string(kUpgradeFields) +
                                      "Content-Length: 0\r\n\r\n",
                                  "HTTP/1.1 405 Method Not Allowed", "websocket connection failed\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
