// The per-loop ping tick: each client woken once, never before its time, on its own strand; gone clients skipped.
#include "web/ping_wheel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = PingWheel::Clock;

struct Client : PingClient {
  explicit Client(asio::any_io_executor s) : strand(std::move(s)) {}
  void pingDue() override {
    woken.push_back(Clock::now());
    onStrand = onStrand && strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
  }
  asio::any_io_executor strand;
  std::vector<Clock::time_point> woken;
  bool onStrand = true;
};

// io.run() returns only once nothing is scheduled: the tick stops when the wheel is empty.
TEST(PingWheelTest, WakesEachClientOnceNotBeforeItsTimeAndSkipsGoneOnes) {
  asio::io_context io;
  const Clock::time_point start = Clock::now();
  const std::vector<std::chrono::milliseconds> delays{250ms, 30ms, 120ms, 0ms};
  std::vector<std::shared_ptr<Client>> clients;
  for (auto delay : delays) {
    auto strand = asio::any_io_executor(asio::make_strand(io));
    clients.push_back(std::make_shared<Client>(strand));
    PingWheel::of(strand).due(start + delay, clients.back(), strand);
  }
  auto gone = std::make_shared<Client>(asio::any_io_executor(asio::make_strand(io)));
  PingWheel::of(io.get_executor()).due(start + 60ms, gone, gone->strand);
  gone.reset();
  io.run();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(clients[i]->woken.size(), 1u) << "client " << i;
    EXPECT_GE(clients[i]->woken[0], start + delays[i]) << "client " << i;
    EXPECT_TRUE(clients[i]->onStrand) << "client " << i;
  }
}

// A context that ends with clients scheduled drops them without waking anyone.
TEST(PingWheelTest, EndsWithItsLoop) {
  auto client = std::make_shared<Client>(asio::any_io_executor());
  {
    asio::io_context io;
    PingWheel::of(io.get_executor()).due(Clock::now() + 10s, client, io.get_executor());
  }
  EXPECT_TRUE(client->woken.empty());
}

}  // namespace
}  // namespace tolvane
