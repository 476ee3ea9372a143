// Service notifications on POSIX systems: a datagram on an AF_UNIX socket, as sd_notify(3) sends it.
#ifndef _WIN32

#include "process/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "core/log.h"

namespace tolvane {

Result<void> sendServiceNotification(std::string_view address, std::string_view state) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // systemd also knows "vsock:" addresses (for virtual machines); this server is never one's guest.
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) {
    return makeError(formatMessage("cannot notify the service manager: unsupported NOTIFY_SOCKET %q", address));
  }
  if (address.size() >= sizeof sa.sun_path) {
    return makeError(formatMessage("cannot notify the service manager: NOTIFY_SOCKET %q is too long", address));
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  if (address[0] == '@') sa.sun_path[0] = '\0';  // an abstract name: its length, not a NUL, ends it
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return makeError(formatMessage("cannot notify the service manager: socket(): %s", std::strerror(errno)));
  }
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), length);
  int error = errno;
  ::close(fd);
  if (sent < 0) {
    return makeError(
        formatMessage("cannot notify the service manager at %s: sendto(): %s", address, std::strerror(error)));
  }
  return {};
}

void notifyServiceReady(std::string_view status) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr || *address == '\0') return;
  std::string state = "READY=1\nSTATUS=" + std::string(status);
  if (Result<void> sent = sendServiceNotification(address, state); !sent) logWarning("%s", sent.errorText());
}

}  // namespace tolvane

#endif
