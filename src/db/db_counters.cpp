// The database side's counters, in static storage.
#include "db/db_counters.h"

namespace tolvane {

const Counter notificationsReceived;

}  // namespace tolvane
