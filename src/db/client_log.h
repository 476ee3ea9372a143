// The database client logger: the PostgreSQL client's own messages, filtered by its threshold.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/log.h"

namespace tolvane {

// The client's levels by number; a message of level L is written when the threshold is L or more.
enum class ClientLevel : int { None = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// The client threshold for a process-wide logger level: the level one step more severe, its
// name, looked up exactly among the client's level names; a name not found gives 0.
// Info gives 0 (nothing written), trace gives 5 (debug).
int clientThreshold(Level processLevel);

// The line level of a client message: error, warning, info; debug and trace both become debug.
Level lineLevel(ClientLevel level);

// Go's text form of a duration: "1.5s", "2.25ms", "850µs", "1h2m3s", "0s".
std::string formatGoDuration(std::chrono::nanoseconds d);

// The client's side of logging: a threshold in front of a Logger that it does not own.
// Thread-safe: the Logger writes whole lines under its own lock.
class ClientLog {
 public:
  ClientLog(Logger& out, int threshold) : out_(&out), threshold_(threshold) {}

  bool enabled(ClientLevel level) const { return static_cast<int>(level) <= threshold_; }
  // Writes the message when the threshold lets it through; every field becomes a field of the
  // line, and a backend pid other than 0 adds the field "pid".
  void log(ClientLevel level, std::string_view msg, Fields fields = {}, std::uint32_t pid = 0) const;

 private:
  Logger* out_;
  int threshold_;
};

// The process's database client logger: standard error, same layout, level info for good.
Logger& dbClientLogger();

}  // namespace tolvane
