// Handshake checks and the accept value of the WebSocket server side.
#include "web/ws/websocket.h"

#include "core/ascii.h"
#include "core/digest.h"

namespace tolvane {
namespace {

// Hashed after the client's key to form the accept value. Clients compute the same value, so one
// changed character here makes them reject every 101 answer.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr std::string_view kNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
constexpr std::string_view kNoWebsocketToken =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
constexpr std::string_view kNotGet =
    "websocket: the client is not using the websocket protocol: request method is not GET";
constexpr std::string_view kBadVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
constexpr std::string_view kNoKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";

// Optional whitespace (RFC 7230 OWS) is blanks and tabs only.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool headerHasToken(const HeaderValues& header, std::string_view name, std::string_view token) {
  const std::vector<std::string_view> values = header(name);
  return tokenListContains(values, token);
}

HandshakeCheck refuse(unsigned status, std::string_view failure) { return HandshakeCheck{status, failure, {}}; }

}  // namespace

// Each value may itself be a comma-separated list, and a header may come in several values. For
// "keep-alive, Upgrade" the first pass compares "keep-alive", the second " Upgrade" without its
// blank, which matches "upgrade" as case is ignored.
bool tokenListContains(std::span<const std::string_view> values, std::string_view token) {
  for (std::string_view value : values) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      // Without a comma, find gives npos and substr takes the whole rest as the last element.
      const std::string_view element = trimOws(value.substr(0, comma));
      if (equalsIgnoreCase(element, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The first failed check decides the answer: a POST without the upgrade headers gets 400, and 405
// is left for one that carries them.
HandshakeCheck checkHandshake(std::string_view method, const HeaderValues& header) {
  if (!headerHasToken(header, "Connection", "upgrade")) return refuse(400, kNoUpgradeToken);
  if (!headerHasToken(header, "Upgrade", "websocket")) return refuse(400, kNoWebsocketToken);
  if (method != "GET") return refuse(405, kNotGet);
  if (!headerHasToken(header, "Sec-WebSocket-Version", "13")) return refuse(400, kBadVersion);
  const std::vector<std::string_view> keys = header("Sec-WebSocket-Key");
  // Only the first key counts, and it is trimmed because a stray blank would change the hash. A
  // blank key ends like a missing one, in 400.
  const std::string_view key = keys.empty() ? std::string_view() : trimOws(keys.front());
  if (key.empty()) return refuse(400, kNoKey);
  return HandshakeCheck{101, {}, webSocketAccept(key)};
}

std::string webSocketAccept(std::string_view key) {
  std::string text;
  text.reserve(key.size() + kGuid.size());
  // The key goes in as the text received, not base64-decoded.
  text.append(key).append(kGuid);
  return base64Encode(sha1(text));
}

std::string switchingProtocolsAnswer(std::string_view accept, std::string_view subprotocol) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  answer.append(accept).append("\r\n");
  // Left out when empty: a client that offered no subprotocol fails the connection if the answer
  // names one.
  if (!subprotocol.empty()) answer.append("Sec-WebSocket-Protocol: ").append(subprotocol).append("\r\n");
  answer.append("\r\n");
  return answer;
}

std::string encodeCloseFrame(std::uint16_t code, std::string_view reason) {
  if (reason.size() > kMaxCloseReason) {
    // reason[cut] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut moves back, so a character that straddles the limit goes whole.
    std::size_t cut = kMaxCloseReason;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    reason = reason.substr(0, cut);
  }
  FrameHeaderBuffer header;
  // The payload length includes the two bytes of the code.
  const std::size_t headerLength = encodeFrameHeader(Opcode::Close, 2 + reason.size(), header);
  std::string frame(reinterpret_cast<const char*>(header.data()), headerLength);
  // High byte first: 1008 is 0x03F0, sent as 0x03, 0xF0.
  frame.push_back(static_cast<char>(code >> 8));
  frame.push_back(static_cast<char>(code & 0xFF));
  frame.append(reason);
  return frame;
}

}  // namespace tolvane
