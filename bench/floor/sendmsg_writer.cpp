// Floor sender: the plain path, each frame written at once with its own sendmsg.
#include "sendmsg_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

namespace tolvane::floor {

void SendmsgWriter::queue(int fd, std::string_view frame) {
  iovec iov{const_cast<char*>(frame.data()), frame.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  ++counts_.syscalls;
  // A short write would leave a broken frame on the stream; the floor never waits, so it counts
  // it as dropped (at these rates the socket buffer never fills).
  if (n == static_cast<ssize_t>(frame.size()))
    ++counts_.written;
  else
    ++counts_.dropped;
}

void SendmsgWriter::flush() {}

}  // namespace tolvane::floor
