// The health and readiness probes of the admin listener.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "web/admin/admin_state.h"

namespace tolvane {

// How long the readiness probe gives the database pool to hand out (or open) a connection and
// run one statement on it.
inline constexpr std::chrono::seconds kReadyDbTimeout{1};
// A listener that has waited longer than this to listen again makes the process not ready.
inline constexpr std::chrono::seconds kReadyRelistenLimit{5};

// Why the process does not serve: empty while it does (no shutdown has begun).
std::optional<std::string> notHealthyReason(const AdminState& state);

// Why the process is not ready, in one line; empty when it is: no shutdown has begun, no
// listener has waited longer than kReadyRelistenLimit to listen again, and the pool handed out
// a connection on which "SELECT 1" ran, all within kReadyDbTimeout.
boost::asio::awaitable<std::optional<std::string>> notReadyReason(const AdminState& state);

}  // namespace tolvane
