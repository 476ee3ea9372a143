// Line layout, escaping and the one-write-per-line output of the logger.
#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/calendar_time.h"

namespace tolvane {
namespace {

// Anything else forces quotes, notably the space and '=' that delimit fields, the quote itself,
// and every byte of a non-ASCII character. A colon does too, so the time value is written in
// quotes.
bool bareChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// The three names of the line itself; a field that would collide takes the "fields." prefix.
std::string fieldKey(const std::string& name) {
  if (name == "time" || name == "msg" || name == "level") return "fields." + name;
  return name;
}

// Resumes after a partial write, so a line may take several calls; write() holds the mutex
// throughout to keep other threads' lines from landing in between.
bool writeAll(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only for a number outside the enumeration, cast to Level.
  return "unknown";
}

std::string formatTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  LocalTime local = localTime(t);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
  long off = local.offsetSeconds;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    // The sign is split off first so that the division and remainder work on a positive number:
    // -19800 seconds becomes '-', 19800 / 3600 = 5 and 1800 / 60 = 30, printed as -05:30.
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return buf;
}

void Logger::appendValue(std::string& out, std::string_view value) {
  // An empty value passes this test as well, so it is written as nothing after the "=", without
  // quotes.
  bool bare = std::all_of(value.begin(), value.end(), [](char c) { return bareChar(static_cast<unsigned char>(c)); });
  if (bare) {
    out += value;
    return;
  }
  out += '"';
  appendEscaped(out, value);
  out += '"';
}

std::string Logger::formatLine(std::string_view time, Level level, std::string_view msg, const Fields& fields) {
  std::string line;
  line.reserve(48 + msg.size());
  line += "time=";
  appendValue(line, time);
  line += " level=";
  line += levelName(level);
  if (!msg.empty()) {
    line += " msg=";
    appendValue(line, msg);
  }
  if (!fields.empty()) {
    // Holds pointers to the values rather than copies; they stay valid because fields outlives
    // this block.
    std::vector<std::pair<std::string, const std::string*>> sorted;
    sorted.reserve(fields.size());
    for (const Field& f : fields) sorted.emplace_back(fieldKey(f.name), &f.value);
    // Sorts by the final key, so a field named "time" is placed as "fields.time". Stable, so
    // fields with equal keys keep the order in which the caller gave them.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : sorted) {
      line += ' ';
      line += key;
      line += '=';
      appendValue(line, *value);
    }
  }
  line += '\n';
  return line;
}

void Logger::write(Level level, std::string_view msg, const Fields& fields) {
  if (!enabled(level)) return;
  // The line is built before the lock is taken, so threads wait for each other only during the
  // output itself.
  std::string line = formatLine(formatTime(std::chrono::system_clock::now()), level, msg, fields);
  std::lock_guard lock(mutex_);
  if (!writeAll(fd_, line)) {
    std::string failure = "Failed to write to log, " + std::string(std::strerror(errno)) + "\n";
    (void)!::write(2, failure.data(), failure.size());
  }
  // Only a fatal entry ends the process here; a panic entry is just written. The exit happens with
  // the mutex still held, so no other thread's line can follow the fatal one through this logger.
  // A fatal entry that the level filters out returns above without exiting, which is why fatalf
  // calls exitFatal itself.
  if (level == Level::Fatal) exitFatal();
}

void Logger::exitFatal() {
  // No destructors run: other threads may still be working.
  std::_Exit(1);
}

Logger& processLog() {
  static Logger* logger = new Logger(2, Level::Info);  // never destroyed: other threads may log at exit
  return *logger;
}

}  // namespace tolvane
