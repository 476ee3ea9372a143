// The rebind rule on POSIX systems: SO_REUSEADDR, which still refuses a second listener.
#include "web/http/listen_rebind.h"

namespace tolvane {

boost::system::error_code allowQuickRebind(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  return ec;
}

}  // namespace tolvane
