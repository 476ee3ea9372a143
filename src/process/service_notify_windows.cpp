// Service notifications on Windows: none; a Windows service reports to its control handler instead.
#ifdef _WIN32

#include "process/service_notify.h"

namespace tolvane {

Result<void> sendServiceNotification(std::string_view, std::string_view) {
  return makeError("cannot notify the service manager: not supported on Windows");
}

void notifyServiceReady(std::string_view) {}

}  // namespace tolvane

#endif
