// WebSocket frame writes over real loopback sockets: exact frames of every header size, partial writes, the time
// limit on a write that makes no progress, sticky failure.
#include "web/ws/ws_socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace tolvane {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A connected pair: the server end wrapped in a WsSocket on a strand, run by one thread,
// and a blocking client end with a receive time-out, so that a broken write fails the test
// instead of hanging it.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A client end that holds little, so that a peer that does not read fills up soon.
    client_.open(tcp::v4());
    int small = 4096;
    setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client_.connect(acceptor.local_endpoint());
    timeval timeout{10, 0};
    setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    tcp::socket server(asio::make_strand(io_));
    acceptor.accept(server);
    if (int size = sendBuffer()) setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ws_ = WsSocket::create(std::move(server));
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::co_spawn(
        ws_->executor(),
        [ws = ws_]() -> asio::awaitable<void> {
          ws->close();
          co_return;
        },
        asio::use_future)
        .get();
    ws_.reset();
    work_.reset();
    thread_.join();
  }

  // The server end's send buffer; 0 for the system's own, which grows as it needs.
  virtual int sendBuffer() const { return 0; }

  // Runs fn on the socket's strand and waits for its result.
  template <class Fn>
  error_code onStrand(Fn fn) {
    return asio::co_spawn(ws_->executor(), fn, asio::use_future).get();
  }

  // Writes frames as a socket's session does: on the spot from the socket's strand, and the
  // rest, when there is one, under timeout; the future has the outcome.
  std::future<error_code> write(WsFrames frames, std::chrono::milliseconds timeout = kWriteTimeout) {
    auto done = std::make_shared<std::promise<error_code>>();
    std::future<error_code> outcome = done->get_future();
    asio::post(ws_->executor(), [ws = ws_, frames = std::move(frames), timeout, done]() mutable {
      error_code ec;
      if (ws->tryWrite(frames, ec)) return done->set_value(ec);
      ws->finishWrite(timeout, [done](error_code ec) { done->set_value(ec); });
    });
    return outcome;
  }
  error_code writeNow(WsFrames frames) { return write(std::move(frames)).get(); }

  bool writingNow() {
    return asio::co_spawn(
               ws_->executor(), [ws = ws_]() -> asio::awaitable<bool> { co_return ws->writing(); }, asio::use_future)
        .get();
  }

  std::string readExactly(std::size_t n) {
    std::string out(n, '\0');
    error_code ec;
    asio::read(client_, asio::buffer(out), ec);
    EXPECT_FALSE(ec) << ec.message();
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::socket client_{io_};
  std::shared_ptr<WsSocket> ws_;
  std::thread thread_;
};

RelayMessage note(std::string payload) {
  return std::make_shared<const Notification>(
      Notification{1, "orders", std::make_shared<const std::string>(std::move(payload))});
}

WsFrames text(std::string payload) {
  WsFrames frames;
  frames.addText(note(std::move(payload)));
  return frames;
}

WsFrames ping() {
  WsFrames frames;
  frames.addPing();
  return frames;
}

WsFrames raw(std::string_view bytes) {
  WsFrames frames;
  frames.addRaw(bytes);
  return frames;
}

struct FrameCase {
  std::size_t length;
  std::string header;
};

class TextFrames : public SocketPair, public ::testing::WithParamInterface<FrameCase> {};

// Lengths at each edge of the three header sizes; the large ones do not fit into the
// system's buffers at once, so their rest goes out through the asynchronous write.
TEST_P(TextFrames, OneFinalUnmaskedFramePerPayload) {
  const FrameCase& c = GetParam();
  std::string payload(c.length, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::future<error_code> written = write(text(payload));
  EXPECT_EQ(readExactly(c.header.size()), c.header);
  EXPECT_EQ(readExactly(payload.size()), payload);
  EXPECT_FALSE(written.get());
  EXPECT_EQ(writeNow(ping()), error_code());
  EXPECT_EQ(readExactly(6), std::string("\x89\x04ping", 6));
}

INSTANTIATE_TEST_SUITE_P(HeaderSizes, TextFrames,
                         ::testing::Values(FrameCase{0, std::string("\x81\x00", 2)}, FrameCase{125, "\x81\x7d"},
                                           FrameCase{126, std::string("\x81\x7e\x00\x7e", 4)},
                                           FrameCase{65535, "\x81\x7e\xff\xff"},
                                           FrameCase{65536, std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10)},
                                           FrameCase{5000000, std::string("\x81\x7f\0\0\0\0\0\x4c\x4b\x40", 10)}),
                         [](const auto& info) { return "length" + std::to_string(info.param.length); });

// Sixteen frames of every header size in one gathered write, far more than the system's
// buffers hold: the rest, headers included, goes out through the asynchronous write, each
// frame whole and in order, and the write lets go of the notifications it was handed.
TEST_F(SocketPair, ManyFramesInOneWriteArriveWholeAndInOrder) {
  const std::vector<FrameCase> cases{{0, std::string("\x81\x00", 2)},
                                     {125, "\x81\x7d"},
                                     {126, std::string("\x81\x7e\x00\x7e", 4)},
                                     {65535, "\x81\x7e\xff\xff"},
                                     {65536, std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10)},
                                     {5000000, std::string("\x81\x7f\0\0\0\0\0\x4c\x4b\x40", 10)}};
  std::vector<RelayMessage> notes;
  WsFrames frames;
  for (std::size_t i = 0; i < WsFrames::kMaxFrames; ++i) {
    notes.push_back(note(std::string(cases[i % cases.size()].length, static_cast<char>('a' + i))));
    frames.addText(notes.back());
  }
  std::future<error_code> written = write(std::move(frames));
  ASSERT_TRUE(writingNow());  // the rest waits for the peer
  // Another socket's frames are built and written on the same thread meanwhile.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket otherClient(io_);
  otherClient.connect(acceptor.local_endpoint());
  tcp::socket otherServer(ws_->executor());
  acceptor.accept(otherServer);
  auto other = WsSocket::create(std::move(otherServer));
  EXPECT_FALSE(asio::co_spawn(
                   ws_->executor(),
                   [&]() -> asio::awaitable<error_code> {
                     WsFrames small;
                     for (std::size_t i = 0; i < WsFrames::kMaxFrames; ++i)
                       small.addText(note(std::string(i + 1, 'z')));
                     error_code ec;
                     EXPECT_TRUE(other->tryWrite(small, ec));  // an idle peer's buffer holds them
                     co_return ec;
                   },
                   asio::use_future)
                   .get());
  onStrand([&]() -> asio::awaitable<error_code> {
    other->close();
    co_return error_code();
  });
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(readExactly(cases[i % cases.size()].header.size()), cases[i % cases.size()].header) << "frame " << i;
    EXPECT_EQ(readExactly(notes[i]->payload->size()), *notes[i]->payload) << "frame " << i;
  }
  EXPECT_FALSE(written.get());
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(notes[i].use_count(), 1) << "frame " << i;
}

// A peer that stops reading: the write fails when its time runs out, and every later write
// fails the same way at once, without waiting and without touching the network.
TEST_F(SocketPair, AWriteThatTakesTooLongFailsAndStaysFailed) {
  const std::string big(64 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  error_code ec = write(raw(big), 300ms).get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ec, asio::error::timed_out);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(writeNow(ping()), asio::error::timed_out);
  EXPECT_EQ(writeNow(text("late")), asio::error::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A peer that reads slowly from behind a large send buffer: the system wakes a waiting write only
// once a third of the buffer is free again, less often than the limit here.
class SlowReaderPair : public SocketPair {
  int sendBuffer() const override { return 256 << 10; }  // doubled by Linux: 512 KiB
};

// The limit counts from the last progress, not from the start, and the peer's reading counts
// as progress even while the write itself does not go on: a peer that reads slowly but steadily
// gets a write that takes many times the limit. A peer that then stops reading fails the next
// write once the limit has passed without progress.
TEST_F(SlowReaderPair, AWriteThatKeepsGoingOutlastsTheLimit) {
  const std::string big(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::future<error_code> written = write(raw(big), 300ms);
  std::size_t read = 0;
  std::string chunk(64 << 10, '\0');
  while (read < big.size()) {
    std::this_thread::sleep_for(10ms);  // the client's 4 KiB buffer every 10 ms: a few seconds for it all
    // recv, which keeps to the client's receive time-out: a write that failed ends the test.
    const ssize_t n = ::recv(client_.native_handle(), chunk.data(), chunk.size(), 0);
    ASSERT_GT(n, 0) << "the write stopped after " << read << " bytes";
    read += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(written.get(), error_code());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  const auto stalled = std::chrono::steady_clock::now();
  EXPECT_EQ(write(raw(big), 300ms).get(), asio::error::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - stalled, 300ms);
}

// The end of the socket's context aborts a write that waits for room.
TEST_F(SocketPair, AnAbortedWriteFailsAtOnce) {
  const std::string big(64 << 20, 'x');
  std::future<error_code> written = asio::co_spawn(
      ws_->executor(), [&]() { return ws_->writeRaw(big, 60s); }, asio::use_future);
  // Wait until the write has filled the buffers and waits, then abort it from the strand.
  for (int i = 0; i < 500 && !writingNow(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(writingNow());
  onStrand([&]() -> asio::awaitable<error_code> {
    ws_->abortWrite();
    co_return error_code();
  });
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(written.get(), asio::error::operation_aborted);
  EXPECT_EQ(writeNow(ping()), asio::error::operation_aborted);
}

// A peer that reset the connection: the next write reports it, as do all after it.
TEST_F(SocketPair, AWriteToAResetConnectionFails) {
  linger hard{1, 0};
  setsockopt(client_.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  client_.close();
  error_code first;
  for (int i = 0; i < 100 && !first; ++i) {
    first = writeNow(ping());
    if (!first) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(writeNow(text("again")), first);
}

}  // namespace
}  // namespace tolvane
