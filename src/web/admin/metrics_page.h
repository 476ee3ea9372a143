// The /metrics page: every series of the process, in the Prometheus text format.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "web/admin/admin_state.h"

namespace tolvane {

// Sums the per-thread counters and reads the gauges at the call; the pool's figures come from
// its strand, the channel count under relayPoolMutex (a map size, held for no wait).
boost::asio::awaitable<std::string> renderMetrics(const AdminState& state);

}  // namespace tolvane
