// The log limit: a few lines of a kind per interval, the count line after them, and the one atomic
// word shared by many threads.
#include "core/log_limit.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = LogLimit::Clock;

// A logger on a temporary file; messages() is every entry written so far, in order, as its level
// and its message: "warning: text".
class FileLog {
 public:
  FileLog() : file_(tmpfile()), logger_(fileno(file_), Level::Info) {}
  ~FileLog() { fclose(file_); }
  Logger& logger() { return logger_; }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::string text(static_cast<std::size_t>(lseek(fileno(file_), 0, SEEK_END)), '\0');
    if (pread(fileno(file_), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return out;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      std::size_t level = line.find(" level=") + 7;
      std::size_t msg = line.find(" msg=\"");
      if (msg == std::string::npos) return {"unquoted or no message: " + line};
      out.push_back(line.substr(level, msg - level) + ": " + line.substr(msg + 6, line.size() - msg - 7));
    }
    return out;
  }

 private:
  FILE* file_;
  Logger logger_;
};

// The start of the second with this number.
Clock::time_point second(int n) { return Clock::time_point{} + std::chrono::seconds(n); }

struct AdmitCase {
  std::string name;
  std::uint32_t perInterval;
  std::chrono::seconds interval;
  Level level;
  std::vector<std::pair<Clock::time_point, bool>> admits;  // when a line comes, and whether it may be written
  std::vector<std::string> messages;                       // the count lines written meanwhile
};

void PrintTo(const AdmitCase& c, std::ostream* os) { *os << c.name; }

class LogLimitAdmitTest : public testing::TestWithParam<AdmitCase> {};

TEST_P(LogLimitAdmitTest, AdmitsAndCounts) {
  const AdmitCase& c = GetParam();
  FileLog log;
  LogLimit limit("kind", c.perInterval, c.interval);
  for (std::size_t i = 0; i < c.admits.size(); ++i) {
    EXPECT_EQ(limit.admit(log.logger(), c.level, c.admits[i].first), c.admits[i].second) << "line " << i;
  }
  EXPECT_EQ(log.messages(), c.messages);
}

// Ten lines within one second, three admitted, and the next second's first line.
std::vector<std::pair<Clock::time_point, bool>> tenThenOne() {
  std::vector<std::pair<Clock::time_point, bool>> admits;
  for (int i = 0; i < 10; ++i) admits.emplace_back(second(100) + i * std::chrono::milliseconds(90), i < 3);
  admits.emplace_back(second(101) + std::chrono::milliseconds(500), true);
  return admits;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLimitAdmitTest,
    testing::Values(AdmitCase{"a_few_then_the_count_before_the_next_line",
                              3,
                              1s,
                              Level::Warning,
                              tenThenOne(),
                              {"warning: kind: 7 similar lines left out in the last 1 s"}},
                    AdmitCase{"count_at_the_level_of_the_line_that_brings_it",
                              1,
                              1s,
                              Level::Info,
                              {{second(5), true}, {second(5), false}, {second(6), true}},
                              {"info: kind: 1 similar lines left out in the last 1 s"}},
                    AdmitCase{
                        "no_count_when_nothing_was_left_out",
                        2,
                        1s,
                        Level::Warning,
                        {{second(0), true}, {second(0) + 999ms, true}, {second(1), true}, {second(1) + 999ms, true}},
                        {}},
                    // After a quiet spell the count still names its interval: the span reaches back to its start.
                    AdmitCase{"after_a_quiet_spell_the_span_reaches_back",
                              1,
                              2s,
                              Level::Warning,
                              {{second(10), true}, {second(11), false}, {second(11), false}, {second(70), true}},
                              {"warning: kind: 2 similar lines left out in the last 60 s"}},
                    // A clock reading older than the interval another thread has begun counts in the newer one:
                    // the word never goes back, and no line is counted twice or lost.
                    AdmitCase{"stale_clock_reading_counts_in_the_newer_interval",
                              1,
                              1s,
                              Level::Warning,
                              {{second(20), true}, {second(19), false}, {second(21), true}},
                              {"warning: kind: 1 similar lines left out in the last 1 s"}}),
    [](const auto& info) { return info.param.name; });

TEST(LogLimitTest, LogLimitedFillsAndWritesOnlyAdmittedLinesOfEnabledLevels) {
  FileLog log;
  LogLimit limit("refused", 2, 1s);
  // Debug is off: such calls neither write nor use up the interval's lines.
  for (int i = 0; i < 5; ++i) logLimited(limit, log.logger(), Level::Debug, "hidden %d", i);
  for (int i = 0; i < 4; ++i) logLimited(limit, log.logger(), Level::Info, "refused '%s'", std::to_string(i));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"info: refused '0'", "info: refused '1'"}));
}

// Many threads on one interval: exactly the limit gets through, and the count line of the next
// interval accounts for every other line.
TEST(LogLimitTest, ThreadsShareOneCountWithoutLosingLines) {
  FileLog log;
  LogLimit limit("kind", 5, 1s);
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (limit.admit(log.logger(), Level::Warning, second(7))) admitted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 5);
  // The next interval, begun by several threads at once: one of them writes the count line.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] { limit.admit(log.logger(), Level::Warning, second(8)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"warning: kind: " + std::to_string(kThreads * kEach - 5) +
                                                     " similar lines left out in the last 1 s"});
}

// The real clock: a limit made with the defaults lets a burst's first few lines through.
TEST(LogLimitTest, DefaultsLetAFewLinesOfABurstThrough) {
  FileLog log;
  LogLimit limit("kind");
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += limit.admit(log.logger(), Level::Warning) ? 1 : 0;
  // The burst may straddle the start of a second, which admits a few more.
  EXPECT_GE(admitted, static_cast<int>(kLimitedLinesPerInterval));
  EXPECT_LE(admitted, static_cast<int>(2 * kLimitedLinesPerInterval));
}

}  // namespace
}  // namespace tolvane
