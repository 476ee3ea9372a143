// A moment as calendar fields: in the local time zone with its offset from UTC, and in UTC.
#pragma once

#include <ctime>

namespace tolvane {

struct LocalTime {
  std::tm fields{};
  long offsetSeconds = 0;  // local time minus UTC, daylight saving included
};

LocalTime localTime(std::time_t when);
std::tm utcTime(std::time_t when);

}  // namespace tolvane
