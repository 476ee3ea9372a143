// The process-wide logger: levelled entries written as key=value lines to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"

namespace tolvane {

enum class Level : std::uint32_t { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

std::string_view levelName(Level level);

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

// RFC 3339 with whole seconds in local time: 2024-03-05T09:30:00+01:00, or ...Z at offset 0.
std::string formatTime(std::chrono::system_clock::time_point when);

class Logger {
 public:
  explicit Logger(int fd = 2, Level level = Level::Info) : fd_(fd), level_(static_cast<std::uint32_t>(level)) {}

  // Set once at start-up, before other threads exist; read without the lock afterwards.
  void setLevel(Level level) { level_.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool enabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Writes one entry as one line; a fatal entry then ends the process with status 1.
  void write(Level level, std::string_view msg, const Fields& fields = {});

  template <class... Args>
  void logf(Level level, FormatString<Args...> fmt, const Args&... args) {
    if (!enabled(level)) return;  // the format is filled in only when the level is on
    write(level, formatMessage<Args...>(fmt, args...));
  }

  template <class... Args>
  [[noreturn]] void fatalf(FormatString<Args...> fmt, const Args&... args) {
    write(Level::Fatal, formatMessage<Args...>(fmt, args...));
    exitFatal();
  }

  // The line for an entry, line feed included: time, level, msg, then the fields by name.
  static std::string formatLine(std::string_view time, Level level, std::string_view msg, const Fields& fields);
  // A value as it stands after "=": bare when it is made only of safe characters, else quoted.
  static void appendValue(std::string& out, std::string_view value);

 private:
  [[noreturn]] static void exitFatal();

  int fd_;
  std::atomic<std::uint32_t> level_;
  std::mutex mutex_;  // serialises the write of whole lines
};

// The one logger of the process, writing to standard error.
Logger& processLog();

template <class... Args>
void logDebug(FormatString<Args...> fmt, const Args&... args) {
  processLog().logf<Args...>(Level::Debug, fmt, args...);
}
template <class... Args>
void logInfo(FormatString<Args...> fmt, const Args&... args) {
  processLog().logf<Args...>(Level::Info, fmt, args...);
}
template <class... Args>
void logWarning(FormatString<Args...> fmt, const Args&... args) {
  processLog().logf<Args...>(Level::Warning, fmt, args...);
}
template <class... Args>
[[noreturn]] void logFatal(FormatString<Args...> fmt, const Args&... args) {
  processLog().fatalf<Args...>(fmt, args...);
}

}  // namespace tolvane
