// Sockets opening and closing on a few channels from several threads while notifications flow and idle channels
// are released at once: each socket that stays open receives everything sent after it was answered, once and in
// order, and nothing is left when all have gone.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Admin;
using testing::waitFor;

constexpr int kChannels = 3;

std::string channelName(int i) { return "race_" + std::to_string(i); }

// Numbered notifications (1, 2, ... per channel) on the channels in turn, from a session of its
// own on a thread of its own. issued[c] is the number whose statement started last on channel c:
// every later one is sent, and committed, after the moment it is read.
class NotifyPump {
 public:
  NotifyPump() {
    thread_ = std::thread([this] {
      Admin admin;
      std::array<long, kChannels> next{};
      while (!stop_.load()) {
        for (int c = 0; c < kChannels; ++c) {
          issued[c].store(++next[c]);
          admin.query("SELECT pg_notify('" + channelName(c) + "', '" + std::to_string(next[c]) + "')");
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~NotifyPump() {
    stop_.store(true);
    thread_.join();
  }

  std::array<std::atomic<long>, kChannels> issued{};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ChannelRaceTest : public ::testing::Test, public testing::ChannelFixture {
 protected:
  void SetUp() override { REQUIRE_SERVER(); }
  void TearDown() override { EXPECT_TRUE(stopChannels()); }
};

// What one socket saw: the number issued last when it was answered, and what it received.
struct SocketLife {
  int channel = 0;
  long answeredAfter = 0;
  std::vector<long> received;
  bool closedUnderIt = false;
  bool neverListened = false;
};

TEST_F(ChannelRaceTest, EachSocketReceivesEverythingSentAfterItsAnswerAndThePoolEmpties) {
  ASSERT_TRUE(startChannels(kChannels + 2, testing::serverSettings(), 0s).ok());
  NotifyPump pump;
  constexpr int kThreads = 6;
  constexpr int kSocketsPerThread = 30;
  std::vector<std::vector<SocketLife>> lives(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kSocketsPerThread; ++i) {
        SocketLife life;
        life.channel = static_cast<int>(random() % kChannels);
        Result<ChannelSubscription> s = subscribe(channelName(life.channel));
        if (!s) {
          ADD_FAILURE() << s.errorText();
          return;
        }
        // The endpoint answers once the channel listens.
        if (!waitFor([&] { return s->feed->listening(); }, 20s)) life.neverListened = true;
        life.answeredAfter = pump.issued[life.channel].load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + random() % 100);
        while (std::chrono::steady_clock::now() < until) {
          RelayMessage m;
          MailboxResult got = s->subscription->tryReceive(m);
          if (got == MailboxResult::closed) {
            life.closedUnderIt = true;
            break;
          }
          if (got == MailboxResult::done) {
            life.received.push_back(std::stol(*m->payload));
          } else {
            std::this_thread::sleep_for(200us);
          }
        }
        s->subscription->close();
        lives[t].push_back(std::move(life));
        // Now and then every socket of a channel is gone at once, and it is released.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
      }
    });
  }
  for (auto& t : threads) t.join();

  long checked = 0;
  for (const auto& thread : lives) {
    for (const SocketLife& life : thread) {
      EXPECT_FALSE(life.closedUnderIt) << "a socket's relay closed while it was open";
      EXPECT_FALSE(life.neverListened);
      // Once and in order: the numbers rise by one from the first one sent after the answer.
      std::vector<long> after;
      for (long n : life.received) {
        if (n > life.answeredAfter) after.push_back(n);
      }
      for (std::size_t k = 0; k < after.size(); ++k) {
        ASSERT_EQ(after[k], life.answeredAfter + 1 + static_cast<long>(k))
            << "channel " << life.channel << ", answered after " << life.answeredAfter;
      }
      for (std::size_t k = 1; k < life.received.size(); ++k) ASSERT_LT(life.received[k - 1], life.received[k]);
      checked += static_cast<long>(after.size());
    }
  }
  EXPECT_GT(checked, 100) << "too few notifications reached the sockets to tell anything";
  std::printf("%d feeds made, %ld notifications checked\n", tasksStarted_.load(), checked);
  EXPECT_GT(tasksStarted_.load(), 2 * kChannels) << "too few releases to tell anything";

  // Every channel is released once its sockets have gone; every connection is back, no longer
  // listening.
  EXPECT_TRUE(waitFor([&] { return channelCount() == 0; }));
  EXPECT_TRUE(tasksEnded());
  EXPECT_TRUE(waitFor([&] {
    Pool::Stats s = stats();
    return s.idle == s.total;
  }));
  // A release that came while its LISTEN was on the way closed that connection instead: its
  // backend leaves the server's list a moment after the connection has gone.
  Admin admin;
  EXPECT_TRUE(waitFor(
      [&] { return admin.query("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'LISTEN \"race_%'") == "0"; }));
}

}  // namespace
}  // namespace tolvane
