// A socket's bounded queue: order through the growing ring, what it counts, the reader's wake-ups, overflow and
// close, and a pusher and a reader on two threads.
#include "fanout/socket_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

RelayRun runOf(std::vector<std::string> payloads) {
  auto run = std::make_shared<std::vector<RelayMessage>>();
  for (std::string& p : payloads) {
    run->push_back(
        std::make_shared<const Notification>(Notification{1, "orders", std::make_shared<const std::string>(p)}));
  }
  return run;
}

SocketQueue::Push push(SocketQueue& q, const RelayRun& run) { return q.tryPush(run, runBytes(*run)); }

// The first payload of the run popped now, or "" when there is none.
std::string popFirst(SocketQueue& q) {
  RelayRun run;
  if (q.tryPop(run) != MailboxResult::done) return "";
  return *(*run)[0]->payload;
}

struct Counter final : MailboxWatcher {
  void mailboxReady() override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

// Pushes and pops interleaved so that the ring wraps around while it grows and shrinks: runs
// leave in the order they came, and the counts follow them.
TEST(SocketQueueTest, RunsLeaveInOrderWhileTheRingGrowsAndWraps) {
  SocketQueue q({1000, 1 << 20});
  int pushed = 0, popped = 0;
  for (int round = 0; round < 20; ++round) {
    const int burst = round % 7 * 5 + 1;
    for (int i = 0; i < burst; ++i) ASSERT_EQ(push(q, runOf({std::to_string(pushed++)})), SocketQueue::Push::done);
    for (int i = 0; i < burst / 2 + round % 3; ++i) {
      if (popped == pushed) break;
      ASSERT_EQ(popFirst(q), std::to_string(popped++));
    }
    EXPECT_EQ(q.notifications(), static_cast<std::size_t>(pushed - popped));
  }
  while (popped < pushed) ASSERT_EQ(popFirst(q), std::to_string(popped++));
  EXPECT_EQ(popFirst(q), "");
  EXPECT_EQ(q.notifications(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(SocketQueueTest, CountsTheNotificationsAndPayloadBytesOfWhatItHolds) {
  SocketQueue q({100, 1000});
  push(q, runOf({"abc", "", "defgh"}));
  push(q, runOf({"ij"}));
  EXPECT_EQ(q.notifications(), 4u);
  EXPECT_EQ(q.bytes(), 10u);
  EXPECT_EQ(popFirst(q), "abc");
  EXPECT_EQ(q.notifications(), 1u);
  EXPECT_EQ(q.bytes(), 2u);
}

// A watch arms one wake-up for the next run; it is refused while a run waits.
TEST(SocketQueueTest, AWatchIsWokenOnceByTheNextRun) {
  SocketQueue q({100, 1000});
  auto reader = std::make_shared<Counter>();
  EXPECT_TRUE(q.watch(reader));
  push(q, runOf({"1"}));
  push(q, runOf({"2"}));
  EXPECT_EQ(reader->calls, 1);
  EXPECT_FALSE(q.watch(reader));  // runs are waiting: take them first
  push(q, runOf({"3"}));
  EXPECT_EQ(reader->calls, 1);
  popFirst(q), popFirst(q), popFirst(q);
  EXPECT_TRUE(q.watch(reader));
  push(q, runOf({"4"}));
  EXPECT_EQ(reader->calls, 2);
}

// An overflow drops what the queue held and wakes its reader, armed or not, once; every later
// push and pop finds it closed. A plain close is not an overflow.
TEST(SocketQueueTest, OverflowDropsWhatItHeldAndWakesTheReaderOnce) {
  SocketQueue q({2, 1000});
  auto reader = std::make_shared<Counter>();
  EXPECT_TRUE(q.watch(reader));
  RelayRun held = runOf({"1"});
  push(q, held);
  push(q, runOf({"2"}));
  EXPECT_EQ(reader->calls, 1);
  EXPECT_EQ(push(q, runOf({"3"})), SocketQueue::Push::overflowed);
  EXPECT_EQ(reader->calls, 2);
  EXPECT_TRUE(q.overflowed());
  EXPECT_EQ(held.use_count(), 1);  // let go at once, not when the socket goes
  EXPECT_EQ(push(q, runOf({"4"})), SocketQueue::Push::closed);
  RelayRun out;
  EXPECT_EQ(q.tryPop(out), MailboxResult::closed);
  q.close();
  EXPECT_EQ(reader->calls, 2);

  SocketQueue closed({2, 1000});
  auto other = std::make_shared<Counter>();
  closed.watch(other);
  push(closed, runOf({"1"}));
  closed.close();
  EXPECT_EQ(other->calls, 2);  // the run, then the close
  EXPECT_TRUE(closed.closed());
  EXPECT_FALSE(closed.overflowed());
}

// A reader that has gone is skipped: its queue goes on taking runs until it overflows.
TEST(SocketQueueTest, AReaderThatHasGoneIsNotWoken) {
  SocketQueue q({3, 1000});
  {
    auto reader = std::make_shared<Counter>();
    q.watch(reader);
  }
  EXPECT_EQ(push(q, runOf({"1"})), SocketQueue::Push::done);
  EXPECT_EQ(push(q, runOf({"2", "3", "4"})), SocketQueue::Push::overflowed);
}

// The lane pushes on one thread while the reader takes and watches on another and a closer
// closes from a third: nothing is lost, duplicated or reordered before the close.
TEST(SocketQueueTest, APusherAReaderAndACloserOnThreeThreads) {
  constexpr int kRuns = 20000;
  SocketQueue q({kRuns, 1 << 30});
  auto reader = std::make_shared<Counter>();
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    for (int i = 0; i < kRuns; ++i) push(q, runOf({std::to_string(i)}));
    pushed = true;
  });
  std::vector<int> got;
  std::thread taker([&] {
    for (;;) {
      RelayRun run;
      MailboxResult r = q.tryPop(run);
      if (r == MailboxResult::closed) return;
      if (r == MailboxResult::done) {
        got.push_back(std::stoi(*(*run)[0]->payload));
        continue;
      }
      q.watch(reader);
      std::this_thread::yield();
    }
  });
  pusher.join();
  while (q.notifications() > 0) std::this_thread::yield();
  std::thread closer([&] { q.close(); });
  closer.join();
  taker.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(got[i], i);
  EXPECT_FALSE(q.overflowed());
}

}  // namespace
}  // namespace tolvane
