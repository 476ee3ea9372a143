// WebSocket handshake checks, the 101 answer and frame headers, and a round trip with Beast's client.
#include "web/ws/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/ws/ws_frames.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Checks the server side of a WebSocket connection piece by piece, then whole. Tables of header
// lists, close reasons and payload lengths go through the checking and encoding functions, and the
// status, text and exact bytes that come out are compared. The header lists are mainly built from
// one valid request, kGood, and reach checkHandshake through a lookup closure that borrows the
// list. The round trip at the end puts the same functions behind a loopback socket: a server
// thread answers a real request and writes gathered frames, and the main thread reads them and
// joins that thread before it looks at the error it left.
bool sameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The closure keeps a reference to the list, and the views it returns point into the list's
// strings, so the list must outlive both. A temporary list will do only within the full expression
// that also makes the checkHandshake call.
HeaderValues lookupIn(const Fields& fields) {
  return [&fields](std::string_view name) {
    // One view per matching field, in list order: a repeated header gives two, a missing one gives
    // an empty vector, and a header with an empty value gives one empty view.
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields) {
      if (sameName(n, name)) out.emplace_back(v);
    }
    return out;
  };
}

// The key is the sample key of RFC 6455, and FirstDefectDecides expects the accept value that
// belongs to it; a different key here needs a different value there.
const Fields kGood = {{"Host", "localhost"},
                      {"Connection", "Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// kGood with one field replaced (or removed, when the value is null).
Fields with(std::string_view name, const char* value) {
  Fields out;
  for (const auto& f : kGood) {
    if (!sameName(f.first, name)) out.push_back(f);
  }
  // The replacement goes to the end of the list, not to the old place. Null and "" differ:
  // key_missing has no key field at all, key_empty has one without text.
  if (value != nullptr) out.emplace_back(std::string(name), value);
  return out;
}

// Takes the list by value, so the caller's stays as it was, and keeps fields of the same name.
// That is how connection_second_field gets two Connection headers, "keep-alive" and then
// "upgrade".
Fields plus(Fields fields, std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
  return fields;
}

// The failure texts are compared whole, so their wording and punctuation are part of what is
// tested.
constexpr std::string_view kNoUpgrade =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
constexpr std::string_view kNoWebsocket =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
constexpr std::string_view kNotGet =
    "websocket: the client is not using the websocket protocol: request method is not GET";
// The text spells 'Sec-Websocket-Version' with a small s, unlike the header name in kGood; the
// comparison is exact, so the spelling matters.
constexpr std::string_view kVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
constexpr std::string_view kNoKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";

// A status of 101 goes with an empty failure. The label becomes part of the test's name, so it
// must be unique and keep to letters, digits and underscores.
struct HandshakeCase {
  std::string label;
  std::string method;
  Fields fields;
  unsigned status;
  std::string_view failure;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HandshakeCase.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.label; }

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

// Cases with several defects fix the order of the checks: post_without_connection gives 400, so
// Connection comes before the method; post_with_version_8 gives 405, so the method comes before
// the version.
TEST_P(HandshakeTest, FirstDefectDecides) {
  const HandshakeCase& c = GetParam();
  HandshakeCheck check = checkHandshake(c.method, lookupIn(c.fields));
  EXPECT_EQ(check.status, c.status);
  EXPECT_EQ(check.failure, c.failure);
  EXPECT_EQ(check.ok(), c.status == 101);
  // A refused handshake must leave the accept value empty. The one fixed value serves all the
  // accepted cases because each of them keeps kGood's key.
  EXPECT_EQ(check.accept, c.status == 101 ? "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" : "");
}

// Header tokens are matched whole and without regard to case, with blanks, tabs and empty list
// elements skipped: ",\tUPGRADE\t,," passes, "upgrader" and "x-upgrade" do not. The version is
// matched as a token too, so "8, 13" passes and "131" fails. The method is compared with its case:
// "get" is refused with 405.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"good", "GET", kGood, 101, {}},
        HandshakeCase{"plain_get", "GET", {{"Host", "localhost"}}, 400, kNoUpgrade},
        HandshakeCase{"no_connection", "GET", with("Connection", nullptr), 400, kNoUpgrade},
        HandshakeCase{"connection_keep_alive", "GET", with("Connection", "keep-alive"), 400, kNoUpgrade},
        HandshakeCase{"connection_keep_alive_upgrade", "GET", with("Connection", "keep-alive, Upgrade"), 101, {}},
        HandshakeCase{"connection_lower_no_blank", "GET", with("Connection", "keep-alive,upgrade"), 101, {}},
        HandshakeCase{"connection_tabs_empty_elements", "GET", with("Connection", ",\tUPGRADE\t,,"), 101, {}},
        HandshakeCase{
            "connection_second_field", "GET", plus(with("Connection", "keep-alive"), "Connection", "upgrade"), 101, {}},
        HandshakeCase{"connection_token_prefix", "GET", with("Connection", "upgrader"), 400, kNoUpgrade},
        HandshakeCase{"connection_token_inside", "GET", with("Connection", "x-upgrade"), 400, kNoUpgrade},
        HandshakeCase{"no_upgrade", "GET", with("Upgrade", nullptr), 400, kNoWebsocket},
        HandshakeCase{"upgrade_mixed_case", "GET", with("Upgrade", "WebSocket"), 101, {}},
        HandshakeCase{"upgrade_list", "GET", with("Upgrade", "h2c, websocket"), 101, {}},
        HandshakeCase{"upgrade_other", "GET", with("Upgrade", "h2c"), 400, kNoWebsocket},
        HandshakeCase{"post", "POST", kGood, 405, kNotGet},
        HandshakeCase{"method_lower_case", "get", kGood, 405, kNotGet},
        HandshakeCase{"post_without_connection", "POST", with("Connection", nullptr), 400, kNoUpgrade},
        HandshakeCase{"post_with_version_8", "POST", with("Sec-WebSocket-Version", "8"), 405, kNotGet},
        HandshakeCase{"version_8", "GET", with("Sec-WebSocket-Version", "8"), 400, kVersion},
        HandshakeCase{"version_missing", "GET", with("Sec-WebSocket-Version", nullptr), 400, kVersion},
        HandshakeCase{"version_list", "GET", with("Sec-WebSocket-Version", "8, 13"), 101, {}},
        HandshakeCase{"version_131", "GET", with("Sec-WebSocket-Version", "131"), 400, kVersion},
        HandshakeCase{"key_missing", "GET", with("Sec-WebSocket-Key", nullptr), 400, kNoKey},
        HandshakeCase{"key_empty", "GET", with("Sec-WebSocket-Key", ""), 400, kNoKey},
        HandshakeCase{"key_blanks", "GET", with("Sec-WebSocket-Key", " \t "), 400, kNoKey},
        HandshakeCase{"version_before_key", "GET",
                      [] {
                        Fields f = with("Sec-WebSocket-Version", "12");
                        // Compares the name with its case, which works because kGood spells it
                        // exactly so.
                        std::erase_if(f, [](const auto& p) { return p.first == "Sec-WebSocket-Key"; });
                        return f;
                      }(),
                      400, kVersion}),
    [](const auto& info) { return info.param.label; });

// The key is only tested for presence: any text gets an accept value.
TEST(HandshakeKeyTest, KeyIsNotValidated) {
  HandshakeCheck check = checkHandshake("GET", lookupIn(with("Sec-WebSocket-Key", "not base64!")));
  EXPECT_TRUE(check.ok());
  EXPECT_EQ(check.accept, webSocketAccept("not base64!"));
  // An accept value is the base64 form of a 20-byte SHA-1 digest, which takes 28 characters
  // whatever the length of the key.
  EXPECT_EQ(check.accept.size(), 28u);
}

TEST(HandshakeAnswerTest, ExactBytes) {
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(switchingProtocolsAnswer("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(kHandshakeErrorBody.size(), 28u);
}

// The token's subprotocol is named after the accept value, only when one was chosen.
TEST(HandshakeAnswerTest, NamesTheChosenSubprotocol) {
  EXPECT_EQ(switchingProtocolsAnswer("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "bearer"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: bearer\r\n\r\n");
}

struct CloseCase {
  const char* name;
  std::string reason;
  std::string expectedReason;
};

class CloseFrameTest : public ::testing::TestWithParam<CloseCase> {};

// A control frame carries at most 125 bytes: the reason is cut, never inside a character.
TEST_P(CloseFrameTest, CodeThenReason) {
  const CloseCase& c = GetParam();
  const std::string frame = encodeCloseFrame(kClosePolicyViolation, c.reason);
  // Two header bytes and two code bytes are the least a close frame with a code can have; stopping
  // here keeps the indexing below inside the string.
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x88);
  // The length counts the two code bytes as well: a reason of 123 bytes gives 125, the largest
  // length a control frame may have. The high bit stays clear because a server's frames are
  // unmasked.
  EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), 2 + c.expectedReason.size());
  // 0x03F0 is 1008, high byte first.
  EXPECT_EQ(frame.substr(2, 2), std::string("\x03\xF0", 2));
  EXPECT_EQ(frame.substr(4), c.expectedReason);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, CloseFrameTest,
    ::testing::Values(CloseCase{"token_expired", "token expired", "token expired"}, CloseCase{"empty", "", ""},
                      CloseCase{"exactly_123", std::string(123, 'r'), std::string(123, 'r')},
                      CloseCase{"cut_at_123", std::string(200, 'r'), std::string(123, 'r')},
                      // 122 ASCII bytes, then a 2-byte character that would end at 124
                      CloseCase{"cut_before_a_character", std::string(122, 'r') + "\xC3\xA9", std::string(122, 'r')}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrameCase {
  Opcode opcode;
  std::uint64_t length;
  std::vector<std::uint8_t> header;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << "opcode " << int(c.opcode) << " length " << c.length; }

class FrameHeaderTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameHeaderTest, Encodes) {
  const FrameCase& c = GetParam();
  FrameHeaderBuffer buf{};
  const std::size_t n = encodeFrameHeader(c.opcode, c.length, buf);
  // Comparing just the first n bytes checks the returned size along with the content: a wrong n
  // gives a vector of another length.
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), c.header);
}

// The lengths stand on both sides of each change of form: up to 125 the second byte holds the
// length, from 126 to 65535 the marker 126 and two bytes follow, above that 127 and eight bytes.
// All are high byte first: 5000 is 0x1388, hence 0x13, 0x88.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FrameHeaderTest,
    ::testing::Values(FrameCase{Opcode::Text, 0, {0x81, 0x00}}, FrameCase{Opcode::Text, 125, {0x81, 125}},
                      FrameCase{Opcode::Text, 126, {0x81, 126, 0x00, 126}},
                      FrameCase{Opcode::Text, 5000, {0x81, 126, 0x13, 0x88}},
                      FrameCase{Opcode::Text, 65535, {0x81, 126, 0xFF, 0xFF}},
                      FrameCase{Opcode::Text, 65536, {0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
                      FrameCase{Opcode::Text, 0x0102030405ull, {0x81, 127, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}},
                      FrameCase{Opcode::Ping, 4, {0x89, 0x04}}),
    [](const auto& info) {
      // Names must be unique within the suite. Whatever is not Ping is named "text" here, so a
      // case with a further opcode needs a word of its own.
      return std::string(info.param.opcode == Opcode::Ping ? "ping" : "text") + "_length" +
             std::to_string(info.param.length);
    });

// A real RFC 6455 client (Beast's) against a server side built from these pieces and the frames a
// socket writes: it accepts the 101 answer and reads our unmasked text frames of each header size
// and a ping.
TEST(WebSocketRoundTripTest, BeastClientReadsOurFrames) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor already listens before the thread
  // starts, so the client may connect before accept is called.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto endpoint = acceptor.local_endpoint();
  // Lengths 0 and 5 use the short header, 5000 the 16-bit length and 70000 the 64-bit one.
  const std::vector<std::string> payloads = {"", "hello", std::string(5000, 'x'), std::string(70000, 'y')};

  // Written by the server thread and read after join(), so it needs no lock.
  std::string serverError;
  // Both threads use blocking calls, so nothing has to run the io_context.
  std::thread server([&] {
    asio::ip::tcp::socket sock(io);
    beast::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) return void(serverError = "accept: " + ec.message());
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(sock, buffer, req, ec);
    if (ec) return void(serverError = "read: " + ec.message());
    HandshakeCheck check = checkHandshake(req.method_string(), [&req](std::string_view name) {
      std::vector<std::string_view> out;
      // Walks all fields of that name, as lookupIn does; the views point into req, which outlives
      // the check.
      for (auto range = req.equal_range(name); range.first != range.second; ++range.first) {
        out.push_back(range.first->value());
      }
      return out;
    });
    if (!check.ok()) return void(serverError = std::string(check.failure));
    asio::write(sock, asio::buffer(switchingProtocolsAnswer(check.accept)), ec);
    // The frames as a socket writes them, in one gathered write.
    WsFrames frames;
    auto note = [](std::string payload) {
      return std::make_shared<const Notification>(
          Notification{1, "orders", std::make_shared<const std::string>(std::move(payload))});
    };
    // The messages are temporaries; the frames share their ownership, which keeps the payload
    // bytes alive until the write is done.
    for (const std::string& payload : payloads) frames.addText(note(payload));
    frames.addPing();
    frames.addText(note("after ping"));
    WsFrames::Parts parts;
    asio::write(sock, frames.gather(parts), ec);
    if (ec) serverError = "write: " + ec.message();
    // The client answers the ping with a pong and closes; nothing here reads, as in the server.
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Reads and discards what the client sends, its pong included, until the client closes.
    // Closing the socket with unread data could reset the connection and cost the client frames it
    // has not read yet.
    char sink[256];
    while (!ec) sock.read_some(asio::buffer(sink), ec);
  });

  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  beast::error_code ec;
  ws.next_layer().connect(endpoint, ec);
  // Without a connection the server thread would stay in accept, and the join below would never
  // return.
  if (ec) ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  EXPECT_FALSE(ec) << ec.message();
  ws.handshake("127.0.0.1", "/listen/orders", ec);
  EXPECT_FALSE(ec) << ec.message();
  std::vector<std::string> pings;
  // Set before the first read, because Beast calls it from within read() when it meets a control
  // frame. The data is copied, as the view need not outlast the call.
  ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view data) {
    if (kind == beast::websocket::frame_type::ping) pings.emplace_back(data);
  });
  std::vector<std::string> received;
  // One more than the payloads, for "after ping". Reading that last message is what takes the
  // client past the ping.
  for (std::size_t i = 0; !ec && i < payloads.size() + 1; ++i) {
    // A new buffer for each message, since read() appends to what the buffer holds.
    beast::flat_buffer msg;
    ws.read(msg, ec);
    if (ec) break;
    EXPECT_TRUE(ws.got_text());
    received.push_back(beast::buffers_to_string(msg.data()));
  }
  // Checked before the close below reuses ec.
  EXPECT_FALSE(ec) << ec.message();
  // Ends the server's reading loop, so it has to come before join(), or both threads would wait
  // for each other.
  ws.next_layer().close(ec);
  server.join();
  EXPECT_EQ(serverError, "");
  // Stops on a short run, so that the indexing and back() below have their elements.
  ASSERT_EQ(received.size(), payloads.size() + 1);
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(received[i], payloads[i]) << "message " << i;
  EXPECT_EQ(received.back(), "after ping");
  EXPECT_EQ(pings, std::vector<std::string>{"ping"});
}

}  // namespace
}  // namespace tolvane
