// Send queue: how many bytes written to a socket its peer has not acknowledged yet, where the platform tells.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace tolvane {

// The bytes in the system's send queue of the socket (written, not yet acknowledged by the
// peer); none where the platform does not tell. A write that waits for room sees no progress
// while the system's buffer stays full, although the peer may be reading; this shows it.
std::optional<std::size_t> unsentBytes(boost::asio::ip::tcp::socket& socket);

}  // namespace tolvane
