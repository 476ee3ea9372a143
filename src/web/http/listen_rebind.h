// The listening socket's rebind rule: a restarted server may listen on its port at once, while
// its connections from before wait out TIME_WAIT, and no other process can take the port over.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tolvane {

// Called on an open acceptor before bind.
boost::system::error_code allowQuickRebind(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace tolvane
