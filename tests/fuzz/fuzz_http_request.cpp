// Fuzz target: request bytes through the server's parser, request record, route table and answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "web/http/http_parse.h"
#include "web/http/http_session.h"
#include "web/http/http_wire.h"
#include "web/http/router.h"
#include "web/http/url.h"

namespace {

namespace http = boost::beast::http;
using tolvane::RequestParser;

// Feeds bytes the way the server's reads do: they arrive in pieces, and whatever the parser
// did not consume stays in front of the next piece, for the header and then the body.
struct Feeder {
  std::string_view input;
  std::size_t piece;
  std::string pending;

  boost::beast::error_code feed(RequestParser& parser, bool header) {
    boost::beast::error_code ec;
    while (header ? !parser.is_header_done() : !parser.is_done()) {
      std::size_t take = std::min(piece, input.size());
      pending.append(input.substr(0, take));
      input.remove_prefix(take);
      // Like the server's reads, the parser never sees an empty buffer: that means the end.
      std::size_t used = pending.empty() ? 0 : parser.put(boost::asio::buffer(pending), ec);
      if (pending.empty()) ec = http::error::need_more;
      pending.erase(0, used);
      if (ec && ec != http::error::need_more) return ec;
      if (take == 0 && (ec == http::error::need_more || used == 0)) {
        if (!parser.got_some()) return http::error::end_of_stream;
        parser.put_eof(ec);
        return ec ? ec : boost::beast::error_code(http::error::partial_message);
      }
    }
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Feeder feeder{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] % 64u, {}};

  RequestParser parser(tolvane::kMaxHeaderBytes);
  boost::beast::error_code ec = feeder.feed(parser, true);
  if (ec) {
    unsigned status = tolvane::statusForReadError(ec);
    if (status != 0 && status != 400 && status != 431) std::abort();
    return 0;
  }
  tolvane::ParsedRequest parsed = tolvane::takeRequest(parser);
  if (parsed.failStatus != 0) return 0;
  tolvane::HttpRequest& request = *parsed.request;
  (void)request.headerValues("Forwarded");

  static const tolvane::RouteTable table = [] {
    tolvane::RouteTable t("/events");
    (void)t.addRoute("/");
    (void)t.addRoute("/index.html");
    (void)t.addRoute("/listen/{channel}");
    return t;
  }();
  tolvane::RouteDecision decision = table.decide(request.path());
  tolvane::HttpResponse response;
  // Request text that reaches response fields: the redirect target, and an echoed field value.
  if (!decision.location.empty()) {
    response.setHeader("Location", tolvane::escapeUrlPath(decision.location) + "?" + std::string(request.rawQuery()));
  }
  response.setHeader("X-Echo", std::string(request.host()));
  std::string head = tolvane::formatResponseHead(response, tolvane::ConnectionHeader::None, "date");
  // A header value from the request must never end the header block early.
  if (head.find("\r\n\r\n") != head.size() - 4) std::abort();

  if (!parser.is_done()) {
    parser.limitBody(tolvane::kMaxDrainBytes);
    (void)feeder.feed(parser, false);
  }
  return 0;
}
