// Request parsing as the HTTP server does it: Beast's HTTP/1 parser, its header kept as our own
// fields, its body counted and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "web/http/http_types.h"

namespace tolvane {

// Beast's parser with callbacks of our own: the fields go straight into a vector (Beast's
// own field container throws past 64 KiB per field, which a client must not be able to
// provoke), and the body is only counted, failing with body_limit past its limit.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Past headerLimit bytes of header block the parse fails with header_limit (431). There is
  // no body limit at the header stage: a declared length is judged when the body is drained.
  explicit RequestParser(std::size_t headerLimit);

  void limitBody(std::uint64_t limit) { bodyLimit_ = limit; }

  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<HeaderField> fields;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t countBody(std::size_t n, error_code& ec);

  std::uint64_t bodyBytes_ = 0;
  std::uint64_t bodyLimit_ = UINT64_MAX;
};

// The answer the server owes a header block that failed to parse: 431 for one past the
// header limit, 400 for a malformed one, 0 (close without a response) when the client went
// silent, closed or timed out.
unsigned statusForReadError(const boost::beast::error_code& ec);

// The request a parsed header block describes, its fields moved out of the parser; or the
// status to answer with instead: 505 for a major version other than 1, 400 or 501 for a body
// whose end is uncertain (body_framing.h), 400 for an unusable target.
struct ParsedRequest {
  unsigned failStatus = 0;  // 0 when `request` is set
  std::optional<HttpRequest> request;
};
ParsedRequest takeRequest(RequestParser& parser);

// Whether the client asked for "100 Continue" before sending its body.
bool expectsContinue(const HttpRequest& request);

}  // namespace tolvane
