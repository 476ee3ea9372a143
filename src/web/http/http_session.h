// One HTTP connection: requests read, handled and answered in turn until it closes or is taken over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/http/http_types.h"

namespace tolvane {

// Header blocks longer than this are answered with 431.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// A body the handler left unread is drained up to this size; past it the connection is
// closed after the response instead.
inline constexpr std::uint64_t kMaxDrainBytes = 256 << 10;

struct HttpServerSettings {
  // From the start of reading a request (the accept, or the end of the previous response)
  // until its header block, and any body the server drains, has arrived.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(2);
  // From the end of the header block until the response has been written.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(2);
  std::size_t headerLimit = kMaxHeaderBytes;
  std::uint64_t drainLimit = kMaxDrainBytes;
  // How long a closing connection waits for the client's end after the last response, so
  // that unread request bytes do not turn the close into a reset that loses the response.
  std::chrono::steady_clock::duration lingerTime = std::chrono::milliseconds(500);
};

// What every connection of one server shares; immutable.
struct HttpSessionShared {
  Handler handler;
  HttpServerSettings settings;
};

// Serves the connection on the socket's executor, which must be serial: a single-threaded loop or
// the connection's own strand.
asio::awaitable<void> runHttpSession(asio::ip::tcp::socket socket, std::shared_ptr<const HttpSessionShared> shared);

}  // namespace tolvane
