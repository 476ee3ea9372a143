// Request parsing: parser limits, the answer owed to a bad header block, the request record.
#include "web/http_parse.h"

#include <boost/beast/http/error.hpp>

namespace tolvane {

namespace http = boost::beast::http;

// Beast gives request parsers a default body limit, which could fail a large declared length while
// the header is still being read; boost::none switches it off.
void configureRequestParser(RequestParser& parser, std::size_t headerLimit) {
  parser.header_limit(static_cast<std::uint32_t>(headerLimit));
  parser.body_limit(boost::none);
}

unsigned statusForReadError(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  // End of stream before or inside the header block: the client is gone, nobody to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::short_read) {
    return 0;
  }
  // Comparing categories catches the remaining Beast HTTP parse errors at once. The cases above
  // share that category, so they must be tested first. Errors from elsewhere, such as the socket,
  // fall through to 0.
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

ParsedRequest requestFromParser(const RequestParser& parser) {
  ParsedRequest parsed;
  const auto& message = parser.get();
  unsigned version = message.version();
  // Beast packs the version as major times ten plus minor: 1.1 is 11 and passes, 2.0 is 20 and
  // gets 505.
  if (version < 10 || version > 19) {
    parsed.failStatus = 505;
    return parsed;
  }
  std::vector<HeaderField> fields;
  for (const auto& field : message) {
    // Names and values are copied because Beast returns views into the parser's own storage.
    fields.push_back(HeaderField{std::string(field.name_string()), std::string(field.value())});
  }
  Result<HttpRequest> request = HttpRequest::create(std::string(message.method_string()), std::string(message.target()),
                                                    version, std::move(fields));
  if (!request) {
    parsed.failStatus = 400;
    return parsed;
  }
  parsed.request.emplace(std::move(request).value());
  return parsed;
}

bool expectsContinue(const RequestParser& parser) {
  const auto& message = parser.get();
  auto expect = message.find(http::field::expect);
  if (expect == message.end()) return false;
  // The whole value is compared, in any letter case, so a list holding further expectations does
  // not match.
  return equalsIgnoreCase(expect->value(), "100-continue");
}

}  // namespace tolvane
