// The database side's counters, read by the metrics page.
#pragma once

#include "core/thread_counters.h"

namespace tolvane {

// Notifications read from the database, on every connection.
extern const Counter notificationsReceived;

inline void countNotificationReceived() { notificationsReceived.add(); }

}  // namespace tolvane
