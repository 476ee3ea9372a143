// Per-thread counters: sums over threads (ended ones included), levels that go up on one thread and
// down on another, and the histogram's bucket edges.
#include "core/thread_counters.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"

namespace tolvane {
namespace {

TEST(CounterTest, SumsEveryThreadsAddsWhileTheyRunAndAfterTheyEnd) {
  static const Counter counter;
  constexpr int kThreads = 8;
  constexpr int kAdds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kAdds; ++i) counter.add();
    });
  }
  // Read while the threads add: a sum never exceeds what has been added, and only grows.
  std::int64_t seen = 0;
  for (int i = 0; i < 100; ++i) {
    std::int64_t now = counter.value();
    EXPECT_GE(now, seen);
    EXPECT_LE(now, std::int64_t{kThreads} * kAdds);
    seen = now;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.value(), std::int64_t{kThreads} * kAdds);  // the ended threads' adds stay counted
}

TEST(CounterTest, ALevelRaisedOnOneThreadAndLoweredOnAnotherSumsToItsValue) {
  static const Counter level;
  std::thread up([] { level.add(5); });
  up.join();
  std::thread down([] { level.add(-3); });
  down.join();
  EXPECT_EQ(level.value(), 2);
  level.add(-2);
  EXPECT_EQ(level.value(), 0);
}

TEST(CounterTest, TwoCountersKeepTheirOwnSlots) {
  static const Counter a;
  static const Counter b;
  a.add(7);
  b.add(1);
  EXPECT_EQ(a.value(), 7);
  EXPECT_EQ(b.value(), 1);
}

constexpr std::array<std::int64_t, 3> kBounds = {10, 100, 1000};

struct BucketCase {
  const char* name;
  std::int64_t value;
  std::array<std::int64_t, 4> cumulative;  // per bound, then +Inf
};

// A value equal to a bound counts in that bound's bucket ("le"), one above it in the next.
const BucketCase kBucketCases[] = {
    {"negative", -5, {1, 1, 1, 1}},        {"zero", 0, {1, 1, 1, 1}},
    {"at_first_bound", 10, {1, 1, 1, 1}},  {"above_first_bound", 11, {0, 1, 1, 1}},
    {"at_last_bound", 1000, {0, 0, 1, 1}}, {"above_last_bound", 1001, {0, 0, 0, 1}},
};

class HistogramBucketTest : public testing::TestWithParam<BucketCase> {};

TEST_P(HistogramBucketTest, OneObservationLandsInItsBucket) {
  const Histogram histogram{kBounds};  // slots are reserved for good; a few per case is fine
  histogram.observe(GetParam().value);
  Histogram::Snapshot snap = histogram.read();
  EXPECT_EQ(snap.cumulative, std::vector<std::int64_t>(GetParam().cumulative.begin(), GetParam().cumulative.end()));
  EXPECT_EQ(snap.sum, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistogramBucketTest, testing::ValuesIn(kBucketCases),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(HistogramTest, ObservationsFromManyThreadsAddUp) {
  static const Histogram histogram{kBounds};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) histogram.observe(i % 2 == 0 ? 5 : 500);
    });
  }
  for (auto& t : threads) t.join();
  Histogram::Snapshot snap = histogram.read();
  EXPECT_EQ(snap.cumulative, (std::vector<std::int64_t>{2000, 2000, 4000, 4000}));
  EXPECT_EQ(snap.sum, 2000 * 5 + 2000 * 500);
}

}  // namespace
}  // namespace tolvane
