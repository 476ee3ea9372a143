// Body framing: header blocks through the server's own parser, and the status each one is refused
// with when its body's end is uncertain.
#include "web/http/body_framing.h"

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>

#include <ostream>
#include <string>

#include "case_name.h"
#include "web/http/http_parse.h"
#include "web/http/http_session.h"

namespace tolvane {
namespace {

struct FramingCase {
  std::string name;
  std::string fields;  // header lines after the request line, each ending in CRLF
  unsigned status;     // what takeRequest fails with; 0 for a request that is served
  std::string version = "HTTP/1.1";
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class BodyFramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(BodyFramingTest, ParsedRequestIsServedOrRefused) {
  const FramingCase& c = GetParam();
  std::string bytes = "POST / " + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n";
  RequestParser parser(kMaxHeaderBytes);
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(bytes), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(used, bytes.size());
  ASSERT_TRUE(parser.is_header_done());
  ParsedRequest parsed = takeRequest(parser);
  EXPECT_EQ(parsed.failStatus, c.status);
  EXPECT_EQ(parsed.request.has_value(), c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyFramingTest,
    testing::Values(
        FramingCase{"no_body_fields", "", 0}, FramingCase{"content_length", "Content-Length: 5\r\n", 0},
        FramingCase{"chunked", "Transfer-Encoding: chunked\r\n", 0},
        FramingCase{"chunked_upper_case", "Transfer-Encoding: CHUNKED\r\n", 0},
        FramingCase{"chunked_blanks_around", "Transfer-Encoding: \t chunked \t\r\n", 0},
        FramingCase{"chunked_empty_elements", "Transfer-Encoding: ,chunked,\r\n", 0},
        FramingCase{"field_name_case", "transfer-ENCODING: chunked\r\n", 0},
        FramingCase{"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
        FramingCase{"chunkedx", "Transfer-Encoding: chunkedx\r\n", 400},
        FramingCase{"quoted_chunked", "Transfer-Encoding: \"chunked\"\r\n", 400},
        FramingCase{"empty_value", "Transfer-Encoding:\r\n", 400},
        FramingCase{"only_commas", "Transfer-Encoding: , ,\r\n", 400},
        FramingCase{"gzip_alone", "Transfer-Encoding: gzip\r\n", 400},
        FramingCase{"chunked_then_gzip", "Transfer-Encoding: chunked, gzip\r\n", 400},
        FramingCase{"chunked_twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
        FramingCase{"chunked_with_parameter", "Transfer-Encoding: chunked;ext=1\r\n", 400},
        FramingCase{"gzip_then_chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
        FramingCase{"unknown_then_chunked", "Transfer-Encoding: xyz;q=1, chunked\r\n", 501},
        FramingCase{"gzip_field_then_chunked_field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        FramingCase{"empty_field_then_chunked_field", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", 400},
        FramingCase{"quoted_coding_then_chunked", "Transfer-Encoding: \"gzip\", chunked\r\n", 400},
        FramingCase{"gzip_then_length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
        FramingCase{"xchunked_then_length", "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", 400},
        FramingCase{"chunked_in_http10", "Transfer-Encoding: chunked\r\n", 400, "HTTP/1.0"},
        FramingCase{"length_in_http10", "Content-Length: 5\r\n", 0, "HTTP/1.0"}),
    [](const auto& info) { return info.param.name; });

// Header blocks that the parser itself refuses (a 400 from the server), before any framing is
// judged: the two framings in this order, and chunked followed by another field.
struct ParserRefusalCase {
  std::string name;
  std::string fields;
};

void PrintTo(const ParserRefusalCase& c, std::ostream* os) { *os << c.name; }

class BodyFramingParserRefusalTest : public testing::TestWithParam<ParserRefusalCase> {};

TEST_P(BodyFramingParserRefusalTest, ParseFailsAsMalformed) {
  std::string bytes = "POST / HTTP/1.1\r\nHost: x\r\n" + GetParam().fields + "\r\n";
  RequestParser parser(kMaxHeaderBytes);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(statusForReadError(ec), 400u) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyFramingParserRefusalTest,
    testing::Values(ParserRefusalCase{"length_then_gzip", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n"},
                    ParserRefusalCase{"chunked_then_length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
                    ParserRefusalCase{"chunked_field_then_gzip_field",
                                      "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"}),
    [](const auto& info) { return info.param.name; });

// The parser has the last word on how a body is read: a list that reads as one final "chunked"
// is refused when the parser does not read the body as chunked.
TEST(BodyFramingTest, RefusedWhenTheParserDisagrees) {
  const HeaderField chunked[] = {{"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(bodyFramingStatus(chunked, 11, true), 0u);
  EXPECT_EQ(bodyFramingStatus(chunked, 11, false), 400u);
  const HeaderField none[] = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(bodyFramingStatus(none, 11, false), 0u);
}

}  // namespace
}  // namespace tolvane
