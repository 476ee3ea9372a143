// HTTP server in process, over real loopback sockets: listen failures, take-over, accept back-off.
#include "web/http/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "case_name.h"

namespace tolvane {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A server on 127.0.0.1 and an ephemeral port, run by two threads.
class ServerFixture {
 public:
  explicit ServerFixture(Handler handler, HttpServerSettings settings = {})
      : server_(io_.get_executor(), std::move(handler), settings) {
    std::future<Result<void>> done = asio::co_spawn(io_, server_.listen("127.0.0.1:0"), asio::use_future);
    io_.run();
    io_.restart();
    Result<void> listening = done.get();
    EXPECT_TRUE(listening.ok()) << (listening.ok() ? "" : listening.errorText());
    port_ = server_.localEndpoint().port();
    asio::co_spawn(io_, server_.run(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerFixture() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  HttpServer server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Blocking client socket with a receive time-out, so that a broken server fails the test
// instead of hanging it.
tcp::socket connectClient(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval timeout{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return socket;
}

void sendAll(tcp::socket& socket, std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

// Everything the server sends until it closes the connection.
std::string readToEnd(tcp::socket& socket) {
  std::string out;
  char chunk[4096];
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    out.append(chunk, n);
  }
  return out;
}

asio::awaitable<void> answerText(HttpResponse& response, std::string text) {
  response.write(text);
  co_return;
}

Result<void> listenOnce(std::string address, tcp::endpoint* bound = nullptr) {
  static asio::io_context io;  // the acceptors stay open while the test runs
  static std::vector<std::unique_ptr<HttpServer>> keep;
  keep.push_back(std::make_unique<HttpServer>(io.get_executor(), Handler{}));
  std::future<Result<void>> done = asio::co_spawn(io, keep.back()->listen(std::move(address)), asio::use_future);
  io.restart();
  io.run();
  if (bound) *bound = keep.back()->localEndpoint();
  return done.get();
}

TEST(HttpServerListen, ReportsAddressInUse) {
  tcp::endpoint first;
  ASSERT_TRUE(listenOnce("127.0.0.1:0", &first).ok());
  std::string address = listenAddress("127.0.0.1", first.port());
  Result<void> second = listenOnce(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.errorText(), "listen tcp " + address + ": bind: Address already in use");
}

struct BadAddressCase {
  std::string_view address;
  std::string_view reasonPart;
};

class HttpServerBadAddress : public testing::TestWithParam<BadAddressCase> {};

TEST_P(HttpServerBadAddress, FailsWithReason) {
  Result<void> listening = listenOnce(std::string(GetParam().address));
  ASSERT_FALSE(listening.ok());
  EXPECT_NE(listening.errorText().find(GetParam().reasonPart), std::string::npos) << listening.errorText();
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpServerBadAddress,
                         testing::Values(BadAddressCase{"::1:7700", "too many colons"},
                                         BadAddressCase{"127.0.0.1:70000", "invalid port"},
                                         BadAddressCase{"127.0.0.1:-1", "invalid port"},
                                         BadAddressCase{"127.0.0.1", "missing port"},
                                         BadAddressCase{"[::1:7700", "missing ']'"},
                                         BadAddressCase{"no-such-host.invalid:7700", "lookup no-such-host.invalid"},
                                         BadAddressCase{"192.0.2.1:7700", "bind"}),
                         [](const auto& info) { return rowName(info.index, info.param.address); });

TEST(HttpServerListen, AcceptsBracketedAndNamedHosts) {
  tcp::endpoint bound;
  ASSERT_TRUE(listenOnce("localhost:0", &bound).ok());
  EXPECT_TRUE(bound.address().is_loopback());
  // The system may lack IPv6; the bracketed form must at least not be a syntax error.
  Result<void> v6 = listenOnce("[::1]:0");
  if (!v6.ok()) {
    EXPECT_EQ(v6.errorText().find("address"), std::string::npos) << v6.errorText();
  }
}

// The handler owns the socket from the take-over on: the server adds no bytes, applies no
// time-out, and hands over what the client sent past the header block.
TEST(HttpServerTakeOver, HandsOverSocketAndLeftoverBytes) {
  std::promise<std::string> leftover;
  std::atomic<bool> secondTakeOverFailed{false};
  HttpServerSettings quick;
  quick.readTimeout = 100ms;
  quick.writeTimeout = 100ms;
  ServerFixture server(
      [&](HttpRequest& request, HttpResponse& response) -> asio::awaitable<void> {
        response.write("never sent");
        Result<TakenConnection> taken = request.takeOver();
        if (!taken.ok()) co_return;
        secondTakeOverFailed = !request.takeOver().ok();
        TakenConnection connection = std::move(taken).value();
        leftover.set_value(connection.leftover);
        // Well past both time-outs: the server must not close the socket meanwhile.
        asio::steady_timer pause(connection.socket.get_executor(), 400ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_await asio::async_write(connection.socket, asio::buffer(std::string_view("taken")), asio::use_awaitable);
      },
      quick);
  asio::io_context io;
  tcp::socket client = connectClient(io, server.port());
  sendAll(client, "GET /listen/x HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n\x81\x00early");
  EXPECT_EQ(readToEnd(client), "taken");
  EXPECT_EQ(leftover.get_future().get(), "\x81\x00early");
  EXPECT_TRUE(secondTakeOverFailed);
}

TEST(HttpServerTakeOver, RequestWithoutConnectionCannotBeTakenOver) {
  Result<HttpRequest> request = HttpRequest::create("GET", "/", 11, {});
  ASSERT_TRUE(request.ok());
  EXPECT_FALSE(request->takeOver().ok());
}

TEST(HttpServerHandler, ExceptionClosesWithoutResponse) {
  ServerFixture server([](HttpRequest&, HttpResponse& response) -> asio::awaitable<void> {
    response.write("partial");
    throw std::runtime_error("boom");
    co_return;
  });
  asio::io_context io;
  tcp::socket client = connectClient(io, server.port());
  sendAll(client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readToEnd(client), "");
}

// The write deadline counts from the end of the header block, so a handler slower than the
// write time-out makes its response fail and the connection close without an answer.
TEST(HttpServerHandler, ResponseAfterWriteDeadlineIsNotSent) {
  HttpServerSettings quick;
  quick.writeTimeout = 100ms;
  ServerFixture server(
      [](HttpRequest&, HttpResponse& response) -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor, 400ms);
        co_await pause.async_wait(asio::use_awaitable);
        response.write("late");
      },
      quick);
  asio::io_context io;
  tcp::socket client = connectClient(io, server.port());
  sendAll(client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readToEnd(client), "");
}

// With every descriptor in use the accept fails with EMFILE; the server pauses, retries,
// and serves the waiting connection once descriptors are free again.
TEST(HttpServerAccept, SurvivesDescriptorExhaustion) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  ServerFixture server([](HttpRequest&, HttpResponse& response) { return answerText(response, "served"); });
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  std::this_thread::sleep_for(100ms);  // let several accepts fail; the test holds either way
  for (int fd : filler) close(fd);
  timeval timeout{10, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sendAll(client, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string answer = readToEnd(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nserved")) << answer;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace tolvane
