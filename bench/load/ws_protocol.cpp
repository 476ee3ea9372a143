// Client handshake and frame parsing for tolvane-load; tolerant reading, strict checks of what matters.
#include "ws_protocol.h"

#include <array>

#include "core/ascii.h"
#include "core/digest.h"

namespace tolvane::load {
namespace {

// Builds the client's half of a WebSocket opening handshake, judges the server's reply, and reads
// and writes frame headers. The key from makeWebSocketKey goes into the request and must be passed
// again to checkHandshakeReply, which derives the expected answer from it. The functions keep no
// state between calls: the caller holds the received bytes and asks again with more of them after
// kIncomplete or kNeedMore. Randomness comes from the caller's generator.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Compared only while the blank line is still missing: a peer that does not end its head is
// refused once more than 16384 bytes have come.
constexpr std::size_t kMaxHead = 16 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated header value lists `token` (case-insensitive).
bool listsToken(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive" and the second the trimmed
  // "Upgrade".
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (equalsIgnoreCase(trim(value.substr(0, comma)), token)) return true;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last item would be compared forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

HandshakeReply refused(int status, std::string reason) {
  HandshakeReply r;
  r.state = HandshakeReply::State::kRefused;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

}  // namespace

std::string makeWebSocketKey(std::mt19937_64& rng) {
  std::array<std::uint8_t, 16> bytes{};
  // Two 64-bit draws fill the 16 bytes, lowest byte first, so the machine's byte order does not
  // change the key.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = rng();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return base64Encode(bytes);
}

std::string expectedAccept(std::string_view key) {
  std::string text(key);
  // The key is hashed as its Base64 text, not decoded first.
  text.append(kAcceptGuid);
  const Sha1Digest digest = sha1(text);
  return base64Encode(digest);
}

std::string buildHandshakeRequest(std::string_view hostPort, std::string_view path, std::string_view key,
                                  std::string_view extraHeaders) {
  std::string r;
  r.reserve(256 + extraHeaders.size());
  r.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(hostPort);
  r.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ").append(key);
  // The last CRLF is the blank line that ends the head, so extra headers must each bring their own
  // CRLF.
  r.append("\r\nSec-WebSocket-Version: 13\r\nUser-Agent: tolvane-load\r\n").append(extraHeaders).append("\r\n");
  return r;
}

HandshakeReply checkHandshakeReply(std::string_view received, std::string_view key) {
  const auto end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (received.size() > kMaxHead) return refused(0, "response head too large");
    return {};
  }
  // Keeps the CRLF of the last header line, so every line in head ends in one and the searches for
  // it below cannot miss.
  std::string_view head = received.substr(0, end + 2);
  const auto lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  head.remove_prefix(lineEnd + 2);

  // "HTTP/1.1 101 Switching Protocols"
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" || statusLine.find(' ') == std::string_view::npos) {
    return refused(0, "bad status line");
  }
  const std::string_view code = statusLine.substr(statusLine.find(' ') + 1, 3);
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return refused(0, "bad status line");
    status = status * 10 + (c - '0');
  }
  if (status != 101) return refused(status, "status " + std::to_string(status));

  bool upgrade = false;
  bool connection = false;
  std::string accept;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "Upgrade")) upgrade = equalsIgnoreCase(value, "websocket");
    if (equalsIgnoreCase(name, "Connection")) connection = listsToken(value, "upgrade");
    if (equalsIgnoreCase(name, "Sec-WebSocket-Accept")) accept = value;
  }
  if (!upgrade) return refused(101, "no Upgrade: websocket");
  if (!connection) return refused(101, "no Connection: upgrade");
  // Compared exactly, since Base64 is case-sensitive; a missing header leaves accept empty and is
  // refused here too.
  if (accept != expectedAccept(key)) return refused(101, "wrong Sec-WebSocket-Accept");
  HandshakeReply ok;
  ok.state = HandshakeReply::State::kAccepted;
  ok.status = 101;
  // Counts the four bytes of the closing CRLF pair, so the first frame starts at this offset.
  ok.headerSize = end + 4;
  return ok;
}

ParseStatus parseFrameHeader(std::string_view data, std::uint64_t maxPayload, FrameHeader& out, std::string& why) {
  if (data.size() < 2) return ParseStatus::kNeedMore;
  const auto b0 = static_cast<std::uint8_t>(data[0]);
  const auto b1 = static_cast<std::uint8_t>(data[1]);
  out.fin = (b0 & 0x80) != 0;
  out.opcode = b0 & 0x0f;
  out.masked = (b1 & 0x80) != 0;
  if ((b0 & 0x70) != 0) {
    why = "reserved bits set";
    return ParseStatus::kBad;
  }
  const bool control = (out.opcode & 0x08) != 0;
  // Lets through 0 to 2 and 8 to 10, the values that Opcode names.
  if (out.opcode > 10 || (out.opcode > 2 && out.opcode < 8)) {
    why = "unknown opcode " + std::to_string(out.opcode);
    return ParseStatus::kBad;
  }
  std::size_t need = 2;
  std::uint64_t size = b1 & 0x7f;
  if (size == 126) need += 2;
  if (size == 127) need += 8;
  // The mask key counts as part of the header: a short unmasked frame needs 2 bytes, a masked one
  // with the 8-byte length needs 14.
  if (out.masked) need += 4;
  if (data.size() < need) return ParseStatus::kNeedMore;
  if (size == 126) size = (std::uint64_t{static_cast<std::uint8_t>(data[2])} << 8) | static_cast<std::uint8_t>(data[3]);
  if (size == 127) {
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | static_cast<std::uint8_t>(data[2 + i]);
  }
  if (control && (!out.fin || size > 125)) {
    why = "fragmented or oversized control frame";
    return ParseStatus::kBad;
  }
  if (size > maxPayload) {
    why = "frame of " + std::to_string(size) + " bytes";
    return ParseStatus::kBad;
  }
  // Both sizes are set only for kFrame. After kNeedMore or kBad they keep their earlier values,
  // while fin, opcode and masked may already be overwritten.
  out.payloadSize = size;
  out.headerSize = need;
  return ParseStatus::kFrame;
}

std::string buildMaskedFrame(Opcode opcode, std::string_view payload, std::mt19937_64& rng) {
  std::string f;
  // The longest header is 14 bytes: 2 fixed, 8 of length and 4 of mask.
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  // The shortest length form is chosen: 5 bytes give 0x85, while 300 bytes give 0xFE, 0x01, 0x2C.
  // The top bit marks the frame as masked.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xff));
  }
  const std::uint64_t word = rng();
  char mask[4];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<char>(word >> (8 * i));
  f.append(mask, 4);
  // The four mask bytes repeat over the payload; the receiver applies the same XOR to get the text
  // back.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

}  // namespace tolvane::load
