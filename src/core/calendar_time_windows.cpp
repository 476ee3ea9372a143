// Calendar fields on Windows: localtime_s, and the offset as local fields read back as UTC.
#include <time.h>

#include "core/calendar_time.h"

namespace tolvane {

LocalTime localTime(std::time_t when) {
  LocalTime out;
  localtime_s(&out.fields, &when);
  // The C runtime's tm has no offset field: the local fields taken as a UTC time, minus the
  // moment itself, is the offset in force at that moment (daylight saving included).
  std::tm copy = out.fields;
  std::time_t asUtc = _mkgmtime(&copy);
  if (asUtc != static_cast<std::time_t>(-1)) out.offsetSeconds = static_cast<long>(asUtc - when);
  return out;
}

std::tm utcTime(std::time_t when) {
  std::tm tm{};
  gmtime_s(&tm, &when);
  return tm;
}

}  // namespace tolvane
