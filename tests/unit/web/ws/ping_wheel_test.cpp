// The per-loop ping tick: each client woken once, never before its time, on the wheel's loop; gone clients skipped.
#include "web/ws/ping_wheel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = PingWheel::Clock;

struct Client : PingClient {
  explicit Client(asio::io_context* l = nullptr) : loop(l) {}
  void pingDue() override {
    woken.push_back(Clock::now());
    onLoop = onLoop && loop->get_executor().running_in_this_thread();
    if (onWake) onWake();
  }
  asio::io_context* loop;
  std::vector<Clock::time_point> woken;
  bool onLoop = true;
  std::function<void()> onWake;
};

// io.run() returns only once nothing is scheduled: the tick stops when the wheel is empty.
TEST(PingWheelTest, WakesEachClientOnceNotBeforeItsTimeAndSkipsGoneOnes) {
  asio::io_context io;
  const Clock::time_point start = Clock::now();
  const std::vector<std::chrono::milliseconds> delays{250ms, 30ms, 120ms, 0ms};
  std::vector<std::shared_ptr<Client>> clients;
  for (auto delay : delays) {
    auto strand = asio::any_io_executor(asio::make_strand(io));  // a socket's: the wheel is its loop's
    clients.push_back(std::make_shared<Client>(&io));
    PingWheel::of(strand).due(start + delay, clients.back());
  }
  auto gone = std::make_shared<Client>(&io);
  PingWheel::of(io.get_executor()).due(start + 60ms, gone);
  gone.reset();
  io.run();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(clients[i]->woken.size(), 1u) << "client " << i;
    EXPECT_GE(clients[i]->woken[0], start + delays[i]) << "client " << i;
    EXPECT_TRUE(clients[i]->onLoop) << "client " << i;
  }
}

// A loop that ends with a client scheduled, after the wheel has ticked for another, drops it
// without waking it.
TEST(PingWheelTest, EndsWithItsLoop) {
  auto near = std::make_shared<Client>();
  auto far = std::make_shared<Client>();
  {
    asio::io_context io;
    near->loop = far->loop = &io;
    near->onWake = [&io] { io.stop(); };  // the loop ends once the near client has been woken
    PingWheel& wheel = PingWheel::of(io.get_executor());
    wheel.due(Clock::now() + 30ms, near);
    wheel.due(Clock::now() + 10s, far);
    io.run();
    ASSERT_EQ(near->woken.size(), 1u);
  }
  EXPECT_TRUE(far->woken.empty());
}

}  // namespace
}  // namespace tolvane
