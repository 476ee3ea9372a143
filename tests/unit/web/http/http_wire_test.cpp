// The response head: the handler's fields, the server's own, and their order, byte for byte.
#include "web/http/http_wire.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tolvane {
namespace {

// Each row fills an HttpResponse as a handler would, and formatResponseHead turns it into a head
// that is compared as one string, so a moved field, a changed letter case or a lost CRLF fails the
// row. The expected order is the status line, the handler's fields, a Content-Type filled in when
// the handler set none and there is a body, nosniff, Connection, Date and Content-Length. The body
// itself is not part of the head; it shows only through its length and its type.
struct HeadCase {
  std::string name;
  // 0 stands for a status the handler left alone: page_200 passes it and expects "200 OK".
  unsigned status;
  std::vector<HeaderField> fields;
  std::string body;
  // None expects no Connection line at all; Close and KeepAlive each expect their own.
  ConnectionHeader connection;
  std::string expected;  // the whole head, its date "<date>"
};

// gtest finds this by argument-dependent lookup and prints the row's name instead of the raw bytes
// of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ResponseHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHeadTest, Bytes) {
  const HeadCase& c = GetParam();
  HttpResponse response;
  response.setStatus(c.status);
  for (const HeaderField& field : c.fields) response.setHeader(field.name, field.value);
  response.write(c.body);
  // The date is passed in as fixed text, so the expected bytes do not depend on the clock.
  std::string head = formatResponseHead(response, c.connection, "<date>");
  EXPECT_EQ(head, c.expected);
}

// The same bytes are expected whether the handler set the type, as in server_answer_501, or left
// it to be filled in, as in refused_channel_403.
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";
// Not used for handler_set_404, whose lower-case field name must come out as the handler wrote it.
const std::string kNoSniff = "X-Content-Type-Options: nosniff\r\n";

// Content-Length counts body bytes, including a final newline: "websocket connection failed" is 27
// and its newline makes 28. An empty body still gets "Content-Length: 0" but no Content-Type, as
// in empty_500 and redirect_301, while switching_101 has no length line. The type follows how the
// body begins: "<!DOCTYPE html>" gives text/html, but tags in the middle of the 403 text leave it
// text/plain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseHeadTest,
    testing::Values(
        // Every error status carries nosniff, after the content type and before the server's framing.
        HeadCase{"refused_channel_403",
                 403,
                 {},
                 "requested channel '<b>x</b>' is not allowed",
                 ConnectionHeader::None,
                 "HTTP/1.1 403 Forbidden\r\n" + kText + kNoSniff + "Date: <date>\r\nContent-Length: 43\r\n\r\n"},
        HeadCase{
            "handshake_405",
            405,
            {},
            "websocket connection failed\n",
            ConnectionHeader::None,
            "HTTP/1.1 405 Method Not Allowed\r\n" + kText + kNoSniff + "Date: <date>\r\nContent-Length: 28\r\n\r\n"},
        HeadCase{"server_answer_501",
                 501,
                 {{"Content-Type", "text/plain; charset=utf-8"}},
                 "501 Not Implemented",
                 ConnectionHeader::Close,
                 "HTTP/1.1 501 Not Implemented\r\n" + kText + kNoSniff +
                     "Connection: close\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"},
        HeadCase{"empty_500",
                 500,
                 {},
                 "",
                 ConnectionHeader::None,
                 "HTTP/1.1 500 Internal Server Error\r\n" + kNoSniff + "Date: <date>\r\nContent-Length: 0\r\n\r\n"},
        // Set by the handler (the route table's 404): kept where it stands, not written twice.
        HeadCase{"handler_set_404",
                 404,
                 {{"Content-Type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}},
                 "404 page not found\n",
                 ConnectionHeader::None,
                 "HTTP/1.1 404 Not Found\r\n" + kText +
                     "x-content-type-options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"},
        // Other statuses are as they were.
        HeadCase{"page_200",
                 0,
                 {},
                 "<!DOCTYPE html>",
                 ConnectionHeader::KeepAlive,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: keep-alive\r\n"
                 "Date: <date>\r\nContent-Length: 15\r\n\r\n"},
        HeadCase{"redirect_301",
                 301,
                 {{"Location", "/a/"}},
                 "",
                 ConnectionHeader::None,
                 "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"switching_101",
                 101,
                 {{"Upgrade", "websocket"}},
                 "",
                 ConnectionHeader::None,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nDate: <date>\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
