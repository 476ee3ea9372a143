// Fuzz target: the bytes of one connection through the server's parser, request record, route table
// and answer, request after request; no body whose end is uncertain is ever read as a request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/ascii.h"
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

// The transfer codings of a header block as one list, read plainly: every Transfer-Encoding
// value split at commas, blanks trimmed, empty elements dropped, lower-cased. Also whether any
// Content-Length came with them.
struct Framing {
  bool hasCodings = false;
  bool hasLength = false;
  std::vector<std::string> codings;
};

Framing framingOf(const std::vector<tolvane::HeaderField>& fields) {
  Framing framing;
  for (const tolvane::HeaderField& field : fields) {
    if (tolvane::equalsIgnoreCase(field.name, "Content-Length")) framing.hasLength = true;
    if (!tolvane::equalsIgnoreCase(field.name, "Transfer-Encoding")) continue;
    framing.hasCodings = true;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = field.value.find(',', start);
      std::string element = field.value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      element.erase(0, element.find_first_not_of(" \t"));
      element.erase(element.find_last_not_of(" \t") + 1);
      if (!element.empty()) framing.codings.push_back(tolvane::lowerAscii(element));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return framing;
}

// One request of the connection: false when the server would close the connection after it.
bool serveOne(Feeder& feeder) {
  RequestParser parser(tolvane::kMaxHeaderBytes);
  boost::beast::error_code ec = feeder.feed(parser, true);
  if (ec) {
    unsigned status = tolvane::statusForReadError(ec);
    if (status != 0 && status != 400 && status != 431) std::abort();
    return false;
  }
  const Framing framing = framingOf(parser.fields);
  tolvane::ParsedRequest parsed = tolvane::takeRequest(parser);
  if (framing.hasCodings) {
    // Unless its codings end in one "chunked", read by the parser as chunked, and name nothing
    // else, the request is refused (never a 2xx answer) and the connection ends with the refusal:
    // its body is never read as the next request.
    bool sound = !framing.hasLength && !framing.codings.empty() && framing.codings.back() == "chunked" &&
                 framing.codings.size() == 1 && parser.chunked();
    if (!sound && parsed.failStatus == 0) std::abort();
    if (parsed.failStatus != 0 && parsed.failStatus != 400 && parsed.failStatus != 501) std::abort();
    bool endsInChunked = !framing.codings.empty() && framing.codings.back() == "chunked";
    if ((!endsInChunked || framing.hasLength) && parsed.failStatus != 400) std::abort();
  }
  if (parsed.failStatus != 0) return false;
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
    if (feeder.feed(parser, false)) return false;
  }
  return parser.keep_alive();
}

}  // namespace

// The bytes are one connection: its requests are served in turn, as the server's session does,
// until one of them ends it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Feeder feeder{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] % 64u, {}};
  while (serveOne(feeder) && !(feeder.input.empty() && feeder.pending.empty())) {
  }
  return 0;
}
