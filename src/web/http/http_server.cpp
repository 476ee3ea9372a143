// HTTP/1.x server: the listening socket and the accept loop with its back-off.
#include "web/http/http_server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_loops.h"
#include "core/format.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "web/http/listen_rebind.h"

namespace tolvane {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

Result<void> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view address) {
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Result<void>(makeError(formatMessage("listen tcp %s: %s: %s", address, step, ec.message())));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // "::" serves IPv4 clients too
  }
  ec = allowQuickRebind(acceptor);
  if (ec) return fail("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

}  // namespace

std::string listenAddress(std::string_view host, std::int64_t port) { return formatMessage("%s:%d", host, port); }

Result<ListenHostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return makeError(formatMessage("address %s: %s", address, why)); };
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return fail("invalid port");
  }
  return ListenHostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

bool isTransientAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space ||
         ec == errc::not_enough_memory || ec == errc::connection_aborted || ec == errc::connection_reset ||
         ec == errc::protocol_error || ec == errc::network_down || ec == errc::network_unreachable ||
         ec == errc::host_unreachable || ec == errc::operation_not_permitted || ec == errc::interrupted ||
         ec == errc::resource_unavailable_try_again;
}

HttpServer::HttpServer(asio::any_io_executor executor, Handler handler, HttpServerSettings settings)
    : executor_(executor),
      shared_(std::make_shared<const HttpSessionShared>(HttpSessionShared{std::move(handler), settings})),
      acceptor_(executor) {}

asio::awaitable<Result<void>> HttpServer::listen(std::string address) {
  address_ = address;
  Result<ListenHostPort> split = splitHostPort(address);
  if (!split) co_return makeError(formatMessage("listen tcp %s", split.error()));
  const ListenHostPort& hp = *split;
  if (hp.host.empty()) {
    // Every local address: IPv6 and IPv4 on one socket where the system has IPv6.
    Result<void> opened = openAcceptor(acceptor_, tcp::endpoint(tcp::v6(), hp.port), address);
    if (!opened) opened = openAcceptor(acceptor_, tcp::endpoint(tcp::v4(), hp.port), address);
    co_return opened;
  }
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(hp.host, ec);
  if (!ec) co_return openAcceptor(acceptor_, tcp::endpoint(literal, hp.port), address);

  // A name: the resolver runs getaddrinfo on its own thread, never on ours.
  tcp::resolver resolver(executor_);
  auto [resolveError, results] = co_await resolver.async_resolve(
      hp.host, std::to_string(hp.port), tcp::resolver::passive | tcp::resolver::numeric_service, kAsTuple);
  if (resolveError)
    co_return makeError(formatMessage("listen tcp %s: lookup %s: %s", address, hp.host, resolveError.message()));
  if (results.empty()) co_return makeError(formatMessage("listen tcp %s: lookup %s: no such host", address, hp.host));
  // The first IPv4 address, as a name that has both is most often reached over IPv4.
  auto chosen =
      std::find_if(results.begin(), results.end(), [](const auto& r) { return r.endpoint().address().is_v4(); });
  if (chosen == results.end()) chosen = results.begin();
  co_return openAcceptor(acceptor_, chosen->endpoint(), address);
}

tcp::endpoint HttpServer::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

// The most connections the accept loop takes on the spot before it waits again.
constexpr int kAcceptsPerTurn = 64;

asio::awaitable<Result<void>> HttpServer::run() {
  std::chrono::milliseconds pause{0};
  boost::system::error_code ec;
  // Accepts after the first of a burst are tried on the spot, and must not block.
  acceptor_.non_blocking(true, ec);
  // Each connection lives on one event loop, taken in turn, so its handlers never hop threads.
  asio::any_io_executor next = connectionExecutor(executor_);
  for (;;) {
    tcp::socket socket(next);
    std::tie(ec, socket) = co_await acceptor_.async_accept(next, kAsTuple);
    // The connections already waiting are taken in this turn, without a trip through the
    // reactor for each one; a bounded number, so that a flood of connections cannot keep this
    // loop from its other work.
    for (int taken = 0; !ec; ++taken) {
      pause = std::chrono::milliseconds{0};
      asio::any_io_executor ex = socket.get_executor();
      asio::co_spawn(ex, runHttpSession(std::move(socket), shared_), asio::detached);
      next = connectionExecutor(executor_);
      if (taken + 1 == kAcceptsPerTurn) break;
      socket = acceptor_.accept(next, ec);
    }
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (!isTransientAcceptError(ec)) co_return makeError(formatMessage("accept tcp %s: %s", address_, ec.message()));
    pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
    // Clients can run the process out of descriptors, and each accepted connection resets the pause.
    static LogLimit acceptErrors("http: accept error");
    logLimited(acceptErrors, Level::Warning, "http: accept error: %s; retrying in %d ms", ec.message(),
               static_cast<std::int64_t>(pause.count()));
    asio::steady_timer timer(executor_, pause);
    co_await timer.async_wait(kAsTuple);
  }
}

asio::awaitable<Result<void>> listenAndServe(asio::any_io_executor executor, std::string address, Handler handler,
                                             HttpServerSettings settings) {
  HttpServer server(executor, std::move(handler), settings);
  Result<void> listening = co_await server.listen(std::move(address));
  if (!listening) co_return listening;
  co_return co_await server.run();
}

}  // namespace tolvane
