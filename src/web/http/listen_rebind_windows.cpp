// The rebind rule on Windows: no option at all. Windows already lets a new listener bind beside
// connections in TIME_WAIT, and its SO_REUSEADDR would let a second process bind the same port
// and take connections from this one, so it is not set.
#include "web/http/listen_rebind.h"

namespace tolvane {

boost::system::error_code allowQuickRebind(boost::asio::ip::tcp::acceptor&) { return {}; }

}  // namespace tolvane
