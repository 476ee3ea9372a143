// Request parsing as the HTTP server does it: a Beast parser whose body is counted and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

#include "core/result.h"
#include "web/http_types.h"

namespace tolvane {

// A request body that is read only to be dropped: it keeps the byte count and fails with
// body_limit past its limit, so a drained body never grows memory.
struct DiscardBody {
  struct value_type {
    std::uint64_t received = 0;
    std::uint64_t limit = UINT64_MAX;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = boost::beast::buffer_bytes(buffers);
      body_.received += n;
      ec = body_.received > body_.limit ? boost::beast::http::error::body_limit : boost::beast::error_code{};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = boost::beast::http::request_parser<DiscardBody>;

// Applies the server's limits to a new parser: the header limit (past it, 431), and no body
// limit at the header stage (a declared length is judged when the body is drained).
void configureRequestParser(RequestParser& parser, std::size_t headerLimit);

// The answer the server owes a header block that failed to parse: 431 for one past the
// header limit, 400 for a malformed one, 0 (close without a response) when the client went
// silent, closed or timed out.
unsigned statusForReadError(const boost::beast::error_code& ec);

// The request a parsed header block describes; 505 for a major version other than 1 and
// 400 for an unusable target are returned as the status to answer with.
struct ParsedRequest {
  unsigned failStatus = 0;  // 0 when `request` is usable
  std::optional<HttpRequest> request;
};
ParsedRequest requestFromParser(const RequestParser& parser);

// Whether the client asked for "100 Continue" before sending its body.
bool expectsContinue(const RequestParser& parser);

}  // namespace tolvane
