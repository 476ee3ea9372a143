// Readiness for a service manager: systemd's notification datagram to $NOTIFY_SOCKET (Type=notify).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvane {

// Sends one notification (newline-separated "KEY=value" assignments, such as "READY=1") as a
// datagram to the socket at `address`: a path ("/run/systemd/notify") or, with a leading "@",
// a name in the abstract namespace. Non-blocking: a full queue is an error, never a wait.
Result<void> sendServiceNotification(std::string_view address, std::string_view state);

// Tells the service manager that the server is ready, with `status` as the text that
// `systemctl status` shows. Does nothing when NOTIFY_SOCKET is unset (not started by systemd,
// or not as Type=notify); a failure to send is a warning and the server serves on.
void notifyServiceReady(std::string_view status);

}  // namespace tolvane
