// One HTTP connection: read a header block, run the handler, drain the body, write, repeat.
#include "web/http/http_session.h"

#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include "core/log.h"
#include "core/log_limit.h"
#include "web/http/http_parse.h"
#include "web/http/http_wire.h"
#include "web/http/query_params.h"

namespace tolvane {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Stream = beast::tcp_stream;  // its deadlines close the socket when they pass mid-operation
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> writeResponse(Stream& stream, const HttpResponse& response, ConnectionHeader connection,
                                    bool headOnly, Clock::time_point deadline) {
  // A write that would start after its deadline fails at once, as a passed deadline means.
  if (Clock::now() >= deadline) co_return false;
  std::string head = formatResponseHead(response, connection, httpDateNow());
  unsigned status = response.status() == 0 ? 200 : response.status();
  bool withBody = !headOnly && bodyAllowed(status);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            withBody ? asio::buffer(response.body()) : asio::const_buffer{}};
  stream.expires_at(deadline);
  auto [ec, written] = co_await asio::async_write(stream, buffers, kAsTuple);
  co_return !ec;
}

// Half-closes, then reads and drops until the client closes or the linger time passes: a
// close with unread bytes in the socket would reset the connection and could destroy the
// response before the client has read it.
asio::awaitable<void> closeGracefully(Stream& stream, Clock::duration linger) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(linger);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(scratch), kAsTuple);
    if (readError) break;
  }
  stream.close();
}

// The server's own answer to a request it cannot hand to the handler; the connection closes.
asio::awaitable<void> answerAndClose(Stream& stream, unsigned status, const HttpServerSettings& settings) {
  HttpResponse response;
  response.setStatus(status);
  response.setContentType("text/plain; charset=utf-8");
  response.write(std::to_string(status) + " " + reasonPhrase(status));
  if (!co_await writeResponse(stream, response, ConnectionHeader::Close, false, Clock::now() + settings.writeTimeout)) {
    co_return;
  }
  co_await closeGracefully(stream, settings.lingerTime);
}

// Reads the rest of a body the handler left unread, so that it is not taken for the next
// request. False when the connection must close after the response instead: the client
// waits for "100 Continue", the body is too large, or it did not arrive in time.
asio::awaitable<bool> drainBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                const HttpRequest& request, Clock::time_point deadline, std::uint64_t limit) {
  if (expectsContinue(request)) co_return false;
  boost::optional<std::uint64_t> length = parser.content_length_remaining();
  if (length && *length > limit) co_return false;
  if (Clock::now() >= deadline) co_return false;
  parser.limitBody(limit);
  stream.expires_at(deadline);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  co_return !ec;
}

asio::awaitable<bool> callHandler(const Handler& handler, HttpRequest& request, HttpResponse& response) {
  bool ok = true;
  try {
    co_await handler(request, response);
  } catch (const std::exception& e) {
    static LogLimit failures("http: handler failed");  // the request may be what makes it fail
    // The query may carry a token (access_token, when tokens may come in the URL): never log it.
    logLimited(failures, Level::Warning, "http: handler for %s failed: %s",
               redactQueryParam(request.target(), "access_token"), e.what());
    ok = false;
  }
  co_return ok;
}

ConnectionHeader connectionHeader(unsigned version, bool keepAlive) {
  if (version >= 11) return keepAlive ? ConnectionHeader::None : ConnectionHeader::Close;
  return keepAlive ? ConnectionHeader::KeepAlive : ConnectionHeader::None;
}

}  // namespace

asio::awaitable<void> runHttpSession(asio::ip::tcp::socket socket, std::shared_ptr<const HttpSessionShared> shared) {
  const HttpServerSettings& settings = shared->settings;
  {
    // Set here, on the connection's own loop, so that the accepting loop only accepts.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  Stream stream(std::move(socket));
  beast::flat_buffer buffer;  // holds bytes read past one header block: the next request, or a body
  for (;;) {
    // The read deadline counts from here: the accept, or the end of the previous response.
    Clock::time_point readDeadline = Clock::now() + settings.readTimeout;
    RequestParser parser(settings.headerLimit);
    stream.expires_at(readDeadline);
    auto [readError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    if (readError) {
      unsigned status = statusForReadError(readError);
      if (status != 0) co_await answerAndClose(stream, status, settings);
      co_return;
    }
    Clock::time_point writeDeadline = Clock::now() + settings.writeTimeout;

    ParsedRequest parsed = takeRequest(parser);
    if (parsed.failStatus != 0) {
      co_await answerAndClose(stream, parsed.failStatus, settings);
      co_return;
    }
    HttpRequest& request = *parsed.request;
    request.setTakeOverHook([&stream, &buffer] {
      TakenConnection taken{stream.release_socket(), beast::buffers_to_string(buffer.data())};
      buffer.clear();
      buffer.shrink_to_fit();
      return taken;
    });
    HttpResponse response;
    bool handled = co_await callHandler(shared->handler, request, response);
    if (request.takenOver() || !handled) co_return;

    bool keepAlive = parser.keep_alive() && !responseClosesConnection(response);
    if (!parser.is_done()) {
      bool drained = co_await drainBody(stream, buffer, parser, request, readDeadline, settings.drainLimit);
      keepAlive = keepAlive && drained;
    }
    bool headOnly = request.method() == "HEAD";
    if (!co_await writeResponse(stream, response, connectionHeader(request.version(), keepAlive), headOnly,
                                writeDeadline)) {
      co_return;
    }
    if (!keepAlive) {
      co_await closeGracefully(stream, settings.lingerTime);
      co_return;
    }
  }
}

}  // namespace tolvane
