// HTTP/1.x server: listens on one address, serves each connection on a task of its own on one event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "web/http/http_session.h"
#include "web/http/http_types.h"

namespace tolvane {

// "%s:%d" of host and port, unchanged: no brackets are put about the host.
std::string listenAddress(std::string_view host, std::int64_t port);

struct ListenHostPort {
  std::string host;  // brackets of "[v6]" removed
  std::uint16_t port = 0;
};
// Splits "host:port" or "[host]:port". Fails on a missing port, a host holding ":" without
// brackets, or a port that is not a number from 0 to 65535.
Result<ListenHostPort> splitHostPort(std::string_view address);

// Accept errors after which accepting goes on: a lack of descriptors, buffers or memory, or a
// connection that failed between the client's connect and the accept.
bool isTransientAcceptError(const boost::system::error_code& ec);

class HttpServer {
 public:
  HttpServer(asio::any_io_executor executor, Handler handler, HttpServerSettings settings = {});

  // Opens the listening socket on "host:port" (quick rebind: listen_rebind.h). An empty host listens on
  // every local address; a name is resolved without blocking a thread. Fails with the step
  // and the system's reason ("listen tcp 0.0.0.0:7700: bind: Address already in use").
  asio::awaitable<Result<void>> listen(std::string address);

  // The bound address, once listen() succeeded (the real port when it asked for 0).
  asio::ip::tcp::endpoint localEndpoint() const;

  // Accepts connections until accepting fails for good, and returns that failure. Transient
  // accept errors are logged at warning level and retried after a pause that starts at
  // 5 ms and doubles up to 1 s. Each connection runs on one event loop (connectionExecutor: the loop
  // itself, or a strand of its own where several threads run the executor) with TCP_NODELAY.
  asio::awaitable<Result<void>> run();

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const HttpSessionShared> shared_;
  asio::ip::tcp::acceptor acceptor_;
  std::string address_;
};

// listen() then run(): returns only with an error.
asio::awaitable<Result<void>> listenAndServe(asio::any_io_executor executor, std::string address, Handler handler,
                                             HttpServerSettings settings = {});

}  // namespace tolvane
