// A limit on one kind of log line that any client can cause at will: a few lines each second, then
// one line that counts those left out, so that a flood of requests cannot flood the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/log.h"

namespace tolvane {

inline constexpr std::uint32_t kLimitedLinesPerInterval = 5;
inline constexpr std::chrono::seconds kLogLimitInterval{1};

// One per kind of line (one call site), in static storage; any thread may use it. Lock-free: one
// atomic word holds the number of the current interval and the lines of the kind seen in it, so a
// line under the limit costs a clock read, a load and one fetch_add.
class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // kind names the lines in the count line, as "web socket creation failed".
  explicit constexpr LogLimit(std::string_view kind, std::uint32_t perInterval = kLimitedLinesPerInterval,
                              std::chrono::seconds interval = kLogLimitInterval)
      : kind_(kind), perInterval_(perInterval), interval_(interval) {}
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // Whether a line of this kind may be written at `now`. The first line of an interval after one
  // in which lines were left out is preceded, at the same level, by
  // "<kind>: %d similar lines left out in the last %d s", counted from the start of that
  // interval. Lines left out in the last interval before a quiet spell are counted when the
  // next line of the kind comes, however much later.
  bool admit(Logger& log, Level level, Clock::time_point now = Clock::now());

 private:
  std::string_view kind_;
  std::uint32_t perInterval_;
  std::chrono::seconds interval_;
  // The interval's number (time since the clock's epoch in intervals) in the high half, the
  // lines seen in it in the low half; intervals only move forward.
  std::atomic<std::uint64_t> state_{0};
};

// logf under a limit: the format is filled in only for a line that is written.
template <class... Args>
void logLimited(LogLimit& limit, Logger& log, Level level, FormatString<Args...> fmt, const Args&... args) {
  if (!log.enabled(level) || !limit.admit(log, level)) return;
  log.logf<Args...>(level, fmt, args...);
}

template <class... Args>
void logLimited(LogLimit& limit, Level level, FormatString<Args...> fmt, const Args&... args) {
  logLimited<Args...>(limit, processLog(), level, fmt, args...);
}

}  // namespace tolvane
