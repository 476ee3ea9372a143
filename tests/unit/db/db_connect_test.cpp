// dbConnect's pure decisions: the maximum number of connections and the pool's limits.
#include "db/db_connect.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Inputs for one decision about the connection limit. An empty poolMaxConns means that the
// connection string did not name a limit, which is different from naming a low one.
struct MaxCase {
  std::string name;
  std::int32_t dbPoolMaxConns;
  std::optional<std::int32_t> poolMaxConns;  // from the connection string
  unsigned processors;
  std::int32_t expected;
};

class MaxConnsTest : public ::testing::TestWithParam<MaxCase> {};

TEST_P(MaxConnsTest, Resolves) {
  PoolParams p;
  // The value and its flag are set together, as the parser does. Without the flag the number would
  // not count as coming from the string.
  if (GetParam().poolMaxConns) {
    p.maxConns = *GetParam().poolMaxConns;
    p.maxConnsSet = true;
  }
  EXPECT_EQ(resolveMaxConns(GetParam().dbPoolMaxConns, p, GetParam().processors), GetParam().expected);
}

// A positive key wins, then a limit from the string, then the larger of 4 and the processor count:
// 2 processors give 4, and 16 give 16. A limit from the string is not raised to that default, so 1
// stays 1.
INSTANTIATE_TEST_SUITE_P(Cases, MaxConnsTest,
                         ::testing::Values(MaxCase{"key_wins", 6, 10, 2, 6}, MaxCase{"zero_takes_string", 0, 10, 2, 10},
                                           MaxCase{"negative_takes_string", -3, 10, 2, 10},
                                           MaxCase{"default_small_machine", 0, std::nullopt, 2, 4},
                                           MaxCase{"default_large_machine", 0, std::nullopt, 16, 16},
                                           MaxCase{"unknown_processors", 0, std::nullopt, 0, 4},
                                           MaxCase{"string_below_default", 0, 1, 16, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(PoolLimitsTest, LifetimeAlwaysFromTheKeyAndTheMinimumClamped) {
  PoolParams p;
  p.maxConnLifetime = 5min;  // from the string: replaced
  p.minConns = 9;
  p.maxConnLifetimeJitter = -1s;
  p.maxConnIdleTime = 2min;
  p.healthCheckPeriod = 10s;
  // The minimum of 9 drops to the maximum of 4, the negative jitter becomes 0, and the lifetime of
  // 0ns passed here replaces the 5 minutes.
  PoolLimits l = poolLimits(p, 4, 0ns, 8);
  EXPECT_EQ(l.maxConns, 4);
  EXPECT_EQ(l.minConns, 4);
  EXPECT_EQ(l.maxConnLifetime, 0ns);
  EXPECT_EQ(l.maxConnLifetimeJitter, 0ns);
  EXPECT_EQ(l.maxConnIdleTime, 2min);
  EXPECT_EQ(l.healthCheckPeriod, 10s);
  // The clamp works at the lower end too.
  p.minConns = -2;
  EXPECT_EQ(poolLimits(p, 4, 1h, 8).minConns, 0);
  EXPECT_EQ(poolLimits(p, 4, 1h, 8).maxConnLifetime, 1h);
}

}  // namespace
}  // namespace tolvane
