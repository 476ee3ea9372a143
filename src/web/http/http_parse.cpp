// Request parsing: the parser callbacks, the answer owed to a bad header block, the request record.
#include "web/http/http_parse.h"

#include <boost/beast/http/error.hpp>

#include "core/ascii.h"
#include "web/http/body_framing.h"

namespace tolvane {

namespace http = boost::beast::http;

RequestParser::RequestParser(std::size_t headerLimit) {
  header_limit(static_cast<std::uint32_t>(headerLimit));
  // Without this, Beast's default request body limit (1 MiB) would fail a larger declared length
  // during the header; countBody enforces bodyLimit_ instead.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, string_view methodText, string_view targetText, int httpVersion,
                                    error_code& ec) {
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  // Major times ten plus minor: HTTP/1.1 arrives as 11, the scale takeRequest checks.
  version = static_cast<unsigned>(httpVersion);
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  fields.push_back(HeaderField{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  ec = {};
}

std::size_t RequestParser::countBody(std::size_t n, error_code& ec) {
  bodyBytes_ += n;
  // Reaching the limit exactly is allowed: with a limit of 10, pieces of 6 and 4 bytes pass and
  // one more byte fails. The total runs across plain and chunked pieces alike.
  ec = bodyBytes_ > bodyLimit_ ? error_code(http::error::body_limit) : error_code{};
  // Reports the whole piece as consumed, so the parser moves on though nothing was stored.
  return n;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return countBody(body.size(), ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return countBody(body.size(), ec);
}

unsigned statusForReadError(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  // End of stream before or inside the header block: the client is gone, nobody to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::short_read) {
    return 0;
  }
  // Any other error of Beast's HTTP category means malformed input. The checks above must come
  // first, as their codes share this category and would get 400 too; socket errors and timeouts
  // belong to other categories and fall through to 0.
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

ParsedRequest takeRequest(RequestParser& parser) {
  ParsedRequest parsed;
  if (parser.version < 10 || parser.version > 19) {
    parsed.failStatus = 505;
    return parsed;
  }
  // Must run before the fields are moved out below.
  parsed.failStatus = bodyFramingStatus(parser.fields, parser.version, parser.chunked());
  if (parsed.failStatus != 0) return parsed;
  Result<HttpRequest> request =
      HttpRequest::create(std::move(parser.method), std::move(parser.target), parser.version, std::move(parser.fields));
  if (!request) {
    parsed.failStatus = 400;
    return parsed;
  }
  parsed.request.emplace(std::move(request).value());
  return parsed;
}

bool expectsContinue(const HttpRequest& request) {
  std::optional<std::string_view> expect = request.header("Expect");
  // The whole value must match, in any case; a missing header gives false.
  return expect && equalsIgnoreCase(*expect, "100-continue");
}

}  // namespace tolvane
