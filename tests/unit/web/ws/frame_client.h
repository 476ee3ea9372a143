// The client end of a WebSocket test: a blocking loopback connection that reads the server's frames byte for byte.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace tolvane {

// One frame as it came: its first byte (FIN and opcode), whether it was masked, its payload.
struct WireFrame {
  std::uint8_t first = 0;
  std::string payload;
  bool masked = false;
  bool operator==(const WireFrame&) const = default;
};

inline void PrintTo(const WireFrame& f, std::ostream* os) {
  *os << "{0x" << std::hex << int(f.first) << std::dec << (f.masked ? " masked" : "") << ", " << f.payload.size()
      << " bytes: \"" << f.payload.substr(0, 40) << (f.payload.size() > 40 ? "...\"}" : "\"}");
}

inline constexpr std::uint8_t kFinalText = 0x81;
inline constexpr std::uint8_t kFinalPing = 0x89;

// Every read waits at most kWait, so a server that writes nothing fails the test instead of
// hanging it. Plain system calls, so no event loop is involved on this end.
class FrameClient {
 public:
  static constexpr std::chrono::seconds kWait{10};

  FrameClient() = default;
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  ~FrameClient() { closeNow(); }

  // receiveBuffer 0 keeps the system's default; a small one makes a client that holds little.
  bool connect(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exactly n bytes; fewer when the stream ended, failed or stayed silent for kWait.
  std::string readExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = recvWithin(out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // The bytes up to and including the first occurrence of end (an HTTP head), read byte by
  // byte so that nothing after it is taken.
  std::string readThrough(std::string_view end) {
    std::string out;
    char c;
    while (!out.ends_with(end) && recvWithin(&c, 1) == 1) out += c;
    return out;
  }

  // The next frame; on a short read, a frame with first byte 0 and the reason as its payload.
  WireFrame readFrame() {
    const std::string head = readExactly(2);
    if (head.size() < 2) return failed("the stream ended before a frame header");
    WireFrame f;
    f.first = static_cast<std::uint8_t>(head[0]);
    f.masked = (static_cast<std::uint8_t>(head[1]) & 0x80) != 0;
    std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
    if (length >= 126) {
      const std::string ext = readExactly(length == 126 ? 2 : 8);
      if (ext.size() < (length == 126 ? 2u : 8u)) return failed("the stream ended in a frame length");
      length = 0;
      for (char b : ext) length = (length << 8) | static_cast<std::uint8_t>(b);
    }
    if (f.masked && readExactly(4).size() < 4) return failed("the stream ended in a mask");
    f.payload = readExactly(length);
    if (f.payload.size() < length) return failed("the stream ended in a payload");
    return f;
  }

  // True when the server closed the stream without sending anything more (no close frame
  // either); a reset counts, as a close with unread bytes in the server's buffer sends one.
  bool readsEndOfStream() {
    char c;
    const ssize_t r = recvWithin(&c, 1);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

  // True when bytes arrive within the wait, without taking them.
  bool bytesArrive(std::chrono::milliseconds wait = kWait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

  // Goes away at once: the connection is reset, as by a client that crashed.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeNow();
  }

 private:
  static WireFrame failed(std::string why) { return WireFrame{0, std::move(why), false}; }

  // recv after waiting at most kWait for the socket to be readable; -1 with errno ETIMEDOUT
  // when it stayed silent.
  ssize_t recvWithin(char* into, std::size_t n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) {
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t r;
    do r = ::recv(fd_, into, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
  }

  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

}  // namespace tolvane
