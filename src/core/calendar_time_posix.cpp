// Calendar fields on POSIX systems: localtime_r and its tm_gmtoff, gmtime_r.
#include "core/calendar_time.h"

namespace tolvane {

LocalTime localTime(std::time_t when) {
  LocalTime out;
  localtime_r(&when, &out.fields);
  out.offsetSeconds = out.fields.tm_gmtoff;
  return out;
}

std::tm utcTime(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  return tm;
}

}  // namespace tolvane
