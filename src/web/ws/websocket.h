// WebSocket server side (RFC 6455): the handshake checks, the 101 answer and server frame headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Every value of a request header field, by name matched without regard to case, in the order
// the fields came; empty when the field is absent. Plugs the checks onto any request type.
using HeaderValues = std::function<std::vector<std::string_view>(std::string_view name)>;

// The outcome of the handshake checks: either the Sec-WebSocket-Accept value, or the status and
// failure text of the first defect found.
struct HandshakeCheck {
  unsigned status = 101;     // 101 when the request may be upgraded
  std::string_view failure;  // the defect's text, static storage; empty when accepted
  std::string accept;        // the Sec-WebSocket-Accept value; empty when refused
  bool ok() const { return status == 101; }
};

// Tests, in this order: the Connection token "upgrade", the Upgrade token "websocket", the method
// "GET" (exactly), the Sec-WebSocket-Version token "13", a non-empty Sec-WebSocket-Key. The key is
// not tested beyond that. No subprotocol, extension or origin is looked at.
HandshakeCheck checkHandshake(std::string_view method, const HeaderValues& header);

// True when one of the values, read as comma-separated token lists (RFC 7230, optional blanks
// around each element, empty elements ignored), holds token; ASCII letters compare without case.
bool tokenListContains(std::span<const std::string_view> values, std::string_view token);

// Base64 of the SHA-1 of the key and the RFC 6455 GUID.
std::string webSocketAccept(std::string_view key);

// The complete 101 answer: status line, Upgrade, Connection and Sec-WebSocket-Accept, then
// Sec-WebSocket-Protocol when a subprotocol was chosen (only the token's "bearer"), empty line.
std::string switchingProtocolsAnswer(std::string_view accept, std::string_view subprotocol = {});

// The body the error answer of a failed handshake carries.
inline constexpr std::string_view kHandshakeErrorBody = "websocket connection failed\n";
// The failure when the client sent bytes after its request before it had the 101 answer.
inline constexpr std::string_view kDataBeforeHandshake = "websocket: client sent data before handshake is complete";

enum class Opcode : std::uint8_t { Text = 0x1, Close = 0x8, Ping = 0x9, Pong = 0xA };

// The largest header of an unmasked frame: 2 bytes, plus 8 for a 64-bit length.
inline constexpr std::size_t kMaxFrameHeader = 10;
using FrameHeaderBuffer = std::array<std::uint8_t, kMaxFrameHeader>;

// Writes the header of a final, unmasked frame (server frames are never masked) and returns its
// length: 2 bytes for a payload up to 125 bytes, 4 up to 65535, else 10. Allocation-free, so a
// socket keeps the buffer beside the shared payload and sends both in one gathered write.
constexpr std::size_t encodeFrameHeader(Opcode opcode, std::uint64_t payloadLength, FrameHeaderBuffer& out) noexcept {
  constexpr std::uint8_t kFin = 0x80;
  out[0] = static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode));
  if (payloadLength <= 125) {
    out[1] = static_cast<std::uint8_t>(payloadLength);
    return 2;
  }
  if (payloadLength <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payloadLength >> 8);
    out[3] = static_cast<std::uint8_t>(payloadLength);
    return 4;
  }
  out[1] = 127;
  for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payloadLength >> (56 - 8 * i));
  return 10;
}

// Close codes (RFC 6455 section 7.4.1).
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
// A close frame's reason fits into a control frame's 125 bytes after the 2-byte code.
inline constexpr std::size_t kMaxCloseReason = 123;

// A whole close frame (final, unmasked): the code in network order and the reason, cut to
// kMaxCloseReason bytes at a UTF-8 character boundary.
std::string encodeCloseFrame(std::uint16_t code, std::string_view reason);

// The application data of every ping.
inline constexpr std::string_view kPingData = "ping";

}  // namespace tolvane
