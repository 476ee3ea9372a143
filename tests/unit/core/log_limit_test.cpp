// The log limit: a few lines of a kind per interval, the count line after them, and the one atomic
// word shared by many threads.
#include "core/log_limit.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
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

// The start of the interval with this number, for a limit of one-second intervals.
Clock::time_point second(int n) { return Clock::time_point{} + std::chrono::seconds(n); }

TEST(LogLimitTest, AdmitsAFewPerIntervalThenCountsTheRestBeforeTheNextLine) {
  FileLog log;
  LogLimit limit("web socket creation failed", 3, 1s);
  std::vector<bool> admitted;
  for (int i = 0; i < 10; ++i) admitted.push_back(limit.admit(log.logger(), Level::Warning, second(100) + i * 90ms));
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false}));
  EXPECT_TRUE(log.messages().empty());  // the count line waits for the next interval

  EXPECT_TRUE(limit.admit(log.logger(), Level::Warning, second(101) + 500ms));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"warning: web socket creation failed: 7 similar lines left out in the last 1 s"});
}

TEST(LogLimitTest, CountLineIsWrittenAtTheLevelOfTheLineThatBringsIt) {
  FileLog log;
  LogLimit limit("kind", 1, 1s);
  limit.admit(log.logger(), Level::Info, second(5));
  limit.admit(log.logger(), Level::Info, second(5));
  limit.admit(log.logger(), Level::Info, second(6));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"info: kind: 1 similar lines left out in the last 1 s"});
}

TEST(LogLimitTest, NoCountLineWhenNothingWasLeftOut) {
  FileLog log;
  LogLimit limit("kind", 2, 1s);
  for (int s = 0; s < 5; ++s) {
    EXPECT_TRUE(limit.admit(log.logger(), Level::Warning, second(s)));
    EXPECT_TRUE(limit.admit(log.logger(), Level::Warning, second(s) + 999ms));
  }
  EXPECT_TRUE(log.messages().empty());
}

// After a quiet spell the count still names the interval it belongs to: the span reaches back to
// its start, not one interval.
TEST(LogLimitTest, CountAfterAQuietSpellSpansBackToItsInterval) {
  FileLog log;
  LogLimit limit("kind", 1, 2s);
  limit.admit(log.logger(), Level::Warning, second(10));
  EXPECT_FALSE(limit.admit(log.logger(), Level::Warning, second(11)));
  EXPECT_FALSE(limit.admit(log.logger(), Level::Warning, second(11)));
  EXPECT_TRUE(limit.admit(log.logger(), Level::Warning, second(70)));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"warning: kind: 2 similar lines left out in the last 60 s"});
}

// A thread whose clock reading is older than the interval another thread has begun counts in the
// newer interval: the word never goes back, and no line is counted twice or lost.
TEST(LogLimitTest, StaleClockReadingCountsInTheNewerInterval) {
  FileLog log;
  LogLimit limit("kind", 1, 1s);
  EXPECT_TRUE(limit.admit(log.logger(), Level::Warning, second(20)));
  EXPECT_FALSE(limit.admit(log.logger(), Level::Warning, second(19)));
  EXPECT_TRUE(limit.admit(log.logger(), Level::Warning, second(21)));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"warning: kind: 1 similar lines left out in the last 1 s"});
}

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
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"warning: kind: " + std::to_string(kThreads * kEach - 5) +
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
