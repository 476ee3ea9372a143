// Micro-benchmarks of a socket's write path: putting the frames of one write together, and writing them to loopback.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/ws/ws_socket.h"

namespace {

namespace asio = boost::asio;
using tolvane::WsFrames;

std::vector<tolvane::RelayMessage> notes(std::size_t count, std::size_t length) {
  std::vector<tolvane::RelayMessage> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::make_shared<const tolvane::Notification>(
        tolvane::Notification{1, "orders", std::make_shared<const std::string>(length, 'x')}));
  }
  return out;
}

// The frames of one write, built on the stack and turned into buffers, as a session does it
// before the system call: no allocation.
void wsFramesBuild(benchmark::State& state) {
  const std::vector<tolvane::RelayMessage> run = notes(static_cast<std::size_t>(state.range(0)), 64);
  for (auto _ : state) {
    WsFrames frames;
    for (const tolvane::RelayMessage& n : run) frames.addText(n);
    WsFrames::Parts parts;
    benchmark::DoNotOptimize(frames.gather(parts).data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(wsFramesBuild)->Arg(1)->Arg(16);

// Whole writes of 64-byte notifications to a loopback peer that a thread drains: the frames,
// the gathered system call and the release of the notifications, per frame.
void wsWrite(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server(io);
  acceptor.accept(server);
  std::atomic<bool> stop{false};
  std::thread drain([fd = client.native_handle(), &stop] {
    std::vector<char> sink(1 << 20);
    while (!stop.load(std::memory_order_relaxed) && ::recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
  });
  auto ws = tolvane::WsSocket::create(std::move(server));
  const std::vector<tolvane::RelayMessage> run = notes(static_cast<std::size_t>(state.range(0)), 64);
  for (auto _ : state) {
    WsFrames frames;
    for (const tolvane::RelayMessage& n : run) frames.addText(n);
    boost::system::error_code ec;
    if (!ws->tryWrite(frames, ec)) {
      bool done = false;
      ws->finishWrite(tolvane::kWriteTimeout, [&done](boost::system::error_code) { done = true; });
      while (!done) io.run_one();
      io.restart();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  stop = true;
  ws->close();
  drain.join();
}
BENCHMARK(wsWrite)->Arg(1)->Arg(16);

}  // namespace
