// Calendar fields on Windows: localtime_s and gmtime_s, the offset as the difference of the two.
#include <time.h>

#include "core/calendar_time.h"

namespace tolvane {

LocalTime localTime(std::time_t when) {
  LocalTime out;
  localtime_s(&out.fields, &when);
  // The C runtime's tm has no offset field, and its _mkgmtime refuses the moments before 1970
  // (the epoch itself, west of Greenwich): the offset is the local fields minus the UTC fields
  // of the same moment, at most a day apart.
  std::tm utc{};
  gmtime_s(&utc, &when);
  long days = out.fields.tm_yday - utc.tm_yday;
  if (out.fields.tm_year != utc.tm_year) days = out.fields.tm_year > utc.tm_year ? 1 : -1;
  out.offsetSeconds = ((days * 24 + (out.fields.tm_hour - utc.tm_hour)) * 60 + (out.fields.tm_min - utc.tm_min)) * 60 +
                      (out.fields.tm_sec - utc.tm_sec);
  return out;
}

std::tm utcTime(std::time_t when) {
  std::tm tm{};
  gmtime_s(&tm, &when);
  return tm;
}

}  // namespace tolvane
