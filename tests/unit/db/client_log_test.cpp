// The database client logger: threshold rule, level mapping, duration text and its lines.
#include "db/client_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "case_name.h"

namespace tolvane {
namespace {

struct ThresholdCase {
  Level process;
  int threshold;
};

class ClientThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

// The level one step more severe, by name among the client's names: only error, info and
// debug have a client namesake; fatal, warning and "below panic" give 0.
TEST_P(ClientThresholdTest, FromTheProcessLevel) {
  EXPECT_EQ(clientThreshold(GetParam().process), GetParam().threshold);
}

INSTANTIATE_TEST_SUITE_P(Levels, ClientThresholdTest,
                         ::testing::Values(ThresholdCase{Level::Panic, 0}, ThresholdCase{Level::Fatal, 0},
                                           ThresholdCase{Level::Error, 0}, ThresholdCase{Level::Warning, 2},
                                           ThresholdCase{Level::Info, 0}, ThresholdCase{Level::Debug, 4},
                                           ThresholdCase{Level::Trace, 5}),
                         [](const auto& info) { return std::string(levelName(info.param.process)); });

TEST(ClientLogTest, LevelsMapToLineLevels) {
  EXPECT_EQ(lineLevel(ClientLevel::Error), Level::Error);
  EXPECT_EQ(lineLevel(ClientLevel::Warn), Level::Warning);
  EXPECT_EQ(lineLevel(ClientLevel::Info), Level::Info);
  EXPECT_EQ(lineLevel(ClientLevel::Debug), Level::Debug);
  EXPECT_EQ(lineLevel(ClientLevel::Trace), Level::Debug);
}

struct DurationCase {
  std::int64_t ns;
  std::string text;
};

class GoDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(GoDurationTest, Text) { EXPECT_EQ(formatGoDuration(std::chrono::nanoseconds(GetParam().ns)), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, GoDurationTest,
                         ::testing::Values(DurationCase{0, "0s"}, DurationCase{1, "1ns"}, DurationCase{999, "999ns"},
                                           DurationCase{1000, "1\xc2\xb5s"}, DurationCase{1500, "1.5\xc2\xb5s"},
                                           DurationCase{2345678, "2.345678ms"}, DurationCase{1000000000, "1s"},
                                           DurationCase{1500000000, "1.5s"}, DurationCase{60000000000, "1m0s"},
                                           DurationCase{5400000000000, "1h30m0s"},
                                           DurationCase{3723000000001, "1h2m3.000000001s"},
                                           DurationCase{-1500000, "-1.5ms"},
                                           DurationCase{INT64_MIN, "-2562047h47m16.854775808s"}),
                         [](const auto& info) { return rowName(info.index, info.param.text); });

std::string readAll(int fd) {
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ClientLogTest, WritesOnlyUpToTheThresholdWithPidAndPrefixedTime) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Logger logger(fds[1], Level::Info);
    ClientLog atDebug(logger, clientThreshold(Level::Trace));
    atDebug.log(ClientLevel::Info, "Exec", {{"sql", "LISTEN \"a\""}, {"time", "1ms"}}, 42);
    atDebug.log(ClientLevel::Error, "connect failed", {{"err", "boom"}});
    atDebug.log(ClientLevel::Debug, "hidden by the logger's info level");
    atDebug.log(ClientLevel::Trace, "hidden by the threshold");
    ClientLog silent(logger, clientThreshold(Level::Info));
    silent.log(ClientLevel::Error, "hidden: threshold 0");
  }
  close(fds[1]);
  std::string out = readAll(fds[0]);
  close(fds[0]);
  EXPECT_NE(out.find(" level=info msg=Exec fields.time=1ms pid=42 sql=\"LISTEN \\\"a\\\"\"\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" level=error msg=\"connect failed\" err=boom\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

}  // namespace
}  // namespace tolvane
