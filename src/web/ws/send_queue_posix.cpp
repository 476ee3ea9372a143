// Send queue on POSIX systems: the SIOCOUTQ ioctl, where the system has it (Linux).
#ifndef _WIN32

#include <sys/ioctl.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif

#include "web/ws/send_queue.h"

namespace tolvane {

std::optional<std::size_t> unsentBytes(boost::asio::ip::tcp::socket& socket) {
#ifdef SIOCOUTQ
  int n = 0;
  if (ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
#else
  (void)socket;
  return std::nullopt;
#endif
}

}  // namespace tolvane

#endif  // _WIN32
