// Threshold rule, level mapping and duration text of the database client logger.
#include "db/client_log.h"

#include <array>
#include <cstdio>
#include <string>

namespace tolvane {
namespace {

// The order must stay that of ClientLevel, whose numbers start at 1: index + 1 is the level, so
// "error" at index 1 stands for Error = 2.
constexpr std::array<std::string_view, 6> kClientLevelNames = {"none", "error", "warn", "info", "debug", "trace"};

// Appends v / 10^digits with the fraction's trailing zeros dropped, as Go prints durations.
void appendScaled(std::string& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros that to_string loses: 1050 with 3 digits leaves the fraction 50,
  // padded to "050" and trimmed to "05", so the result is "1.05".
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

int clientThreshold(Level processLevel) {
  auto n = static_cast<std::uint32_t>(processLevel);
  // Level 0 has no more severe neighbour, and n - 1 would wrap around there.
  if (n == 0 || n > static_cast<std::uint32_t>(Level::Trace)) return 0;
  std::string_view name = levelName(static_cast<Level>(n - 1));
  for (std::size_t i = 0; i < kClientLevelNames.size(); ++i) {
    if (kClientLevelNames[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

Level lineLevel(ClientLevel level) {
  switch (level) {
    case ClientLevel::Error: return Level::Error;
    case ClientLevel::Warn: return Level::Warning;
    case ClientLevel::Info: return Level::Info;
    case ClientLevel::None:
    case ClientLevel::Debug:
    case ClientLevel::Trace: return Level::Debug;
  }
  // Reached only by a number outside the enumerators, which the enum's int type can hold.
  return Level::Debug;
}

std::string formatGoDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string out;
  // The magnitude as unsigned, so the most negative value does not overflow.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u == 0) return "0s";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) {
    appendScaled(out, u, 3);
    return out + "\xc2\xb5s";
  }
  if (u < 1000000000) {
    appendScaled(out, u, 6);
    return out + "ms";
  }
  // From one second up the parts are split: 3723.5 s gives 1 hour, 2 minutes and a remainder of
  // 3.5 s, written "1h2m3.5s".
  std::uint64_t secs = u / 1000000000;
  std::uint64_t hours = secs / 3600;
  std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // After hours the minutes are written even when they are 0, as in "1h0m5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendScaled(out, u % 60000000000ULL, 9);
  return out + "s";
}

void ClientLog::log(ClientLevel level, std::string_view msg, Fields fields, std::uint32_t pid) const {
  if (!enabled(level)) return;
  // The fields were taken by value, so the added pid does not show in the caller's list.
  if (pid != 0) fields.push_back({"pid", std::to_string(pid)});
  out_->write(lineLevel(level), msg, fields);
}

Logger& dbClientLogger() {
  // A local static is initialised once, even when several threads make the first call together.
  static Logger* logger = new Logger(2, Level::Info);  // never destroyed: other threads may log at exit
  return *logger;
}

}  // namespace tolvane
