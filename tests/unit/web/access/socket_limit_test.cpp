// SocketLimit: slots up to the limit, places given back, no limit at 0, and the count under contention.
#include "web/access/socket_limit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvane {
namespace {

TEST(SocketLimitTest, RefusesBeyondTheLimitUntilASlotIsDropped) {
  SocketLimit limit(2);
  SocketSlot a = limit.tryTake();
  SocketSlot b = limit.tryTake();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(limit.open(), 2u);
  EXPECT_FALSE(limit.tryTake());
  a.reset();
  EXPECT_EQ(limit.open(), 1u);
  EXPECT_TRUE(limit.tryTake());  // dropped at once again
  EXPECT_EQ(limit.open(), 1u);
}

TEST(SocketLimitTest, ZeroIsNoLimit) {
  SocketLimit limit(0);
  std::vector<SocketSlot> slots;
  for (int i = 0; i < 1000; ++i) slots.push_back(limit.tryTake());
  for (const SocketSlot& s : slots) EXPECT_TRUE(s);
  EXPECT_EQ(limit.open(), 0u);
}

TEST(SocketLimitTest, ASlotMayOutliveItsLimit) {
  SocketSlot slot;
  {
    SocketLimit limit(1);
    slot = limit.tryTake();
  }
  slot.reset();  // must not touch freed memory (AddressSanitizer watches)
}

// Eight threads race for 100 places: exactly 100 are handed out, and all come back.
TEST(SocketLimitTest, NeverHandsOutMoreThanTheLimit) {
  SocketLimit limit(100);
  std::vector<std::vector<SocketSlot>> taken(8);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&limit, &mine] {
      for (int i = 0; i < 1000; ++i) {
        if (SocketSlot s = limit.tryTake()) mine.push_back(std::move(s));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::size_t total = 0;
  for (const auto& mine : taken) total += mine.size();
  EXPECT_EQ(total, 100u);
  taken.clear();
  EXPECT_EQ(limit.open(), 0u);
}

}  // namespace
}  // namespace tolvane
