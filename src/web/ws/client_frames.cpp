// Reading a client's frames byte by byte where a header is split, and payloads in one piece where they are not.
#include "web/ws/client_frames.h"

#include <algorithm>
#include <string>

#include "core/utf8.h"

namespace tolvane {
namespace {

// Masks for the two fixed header bytes. A first byte of 0x89 is FIN with opcode 9, a whole ping; a
// second byte of 0x85 is a masked payload of 5 bytes.
constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

bool isControl(std::uint8_t opcode) { return (opcode & 0x08) != 0; }

// The codes an endpoint may put into a close frame: 1000-1003 and 1007-1014 (1004-1006 are
// reserved or only for reporting), and the ranges 3000-4999 left to libraries and applications.
bool sendableCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && (code < 1004 || code > 1006);
}

// Empty text passes, so a close with a code but no reason is valid.
bool validUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    DecodedChar c = decodeUtf8At(text, at);
    if (!c.valid) return false;
    at += c.length;
  }
  return true;
}

ClientFrameParser::Step makeStep(ClientEvent event, std::size_t used, std::uint16_t code = 0) {
  ClientFrameParser::Step step;
  step.event = event;
  step.used = used;
  step.code = code;
  return step;
}

}  // namespace

struct ClientFrameParser::Collected {
  std::array<std::uint8_t, kMaxControlPayload> bytes;
  std::size_t size = 0;
};

// Defaulted here, where Collected is complete: the header only declares it, and its unique_ptr
// needs the full type to destroy it.
ClientFrameParser::ClientFrameParser() = default;
ClientFrameParser::~ClientFrameParser() = default;
ClientFrameParser::ClientFrameParser(ClientFrameParser&&) noexcept = default;
ClientFrameParser& ClientFrameParser::operator=(ClientFrameParser&&) noexcept = default;

// used includes the bytes that broke the protocol. This frees collected_, so fault must not point
// into it; the callers pass string literals.
ClientFrameParser::Step ClientFrameParser::violate(std::size_t used, std::uint16_t code, std::string_view fault) {
  phase_ = Phase::ended;
  collected_.reset();
  Step step = makeStep(ClientEvent::violation, used, code);
  step.fault = fault;
  return step;
}

// fault must come in empty, as the result is read from it. Whether a data opcode fits depends on
// inMessage_, which parse updates at the end of each data frame.
bool ClientFrameParser::takeFirst(std::uint8_t b, std::string_view& fault) {
  const std::uint8_t opcode = b & kOpcodeBits;
  if ((b & kReservedBits) != 0) {
    fault = "reserved bits set";
    return false;
  }
  switch (opcode) {
    case kContinuation:
      if (!inMessage_) fault = "continuation frame outside a fragmented message";
      break;
    case kText:
    case kBinary:
      if (inMessage_) fault = "new message inside a fragmented one";
      break;
    case kClose:
    case kPing:
    case kPong:
      if ((b & kFin) == 0) fault = "fragmented control frame";
      break;
    default: fault = "unknown opcode";
  }
  first_ = b;
  return fault.empty();
}

// count_ keeps the place in the key between calls, so after a piece of 5 bytes the next one starts
// at key byte 1: the shift is then 16, which picks the second byte.
void ClientFrameParser::unmask(std::span<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) {
    b ^= static_cast<std::uint8_t>(mask_ >> (24 - 8 * count_));
    count_ = static_cast<std::uint8_t>((count_ + 1) & 3);
  }
}

// A ping or close whose payload is all there.
ClientFrameParser::Step ClientFrameParser::controlWhole(std::size_t used, std::span<std::uint8_t> payload) {
  // Holds for a ping only: each path of a close below overwrites it with ended.
  phase_ = Phase::first;
  if ((first_ & kOpcodeBits) == kPing) {
    Step step = makeStep(ClientEvent::ping, used);
    step.payload = payload;
    return step;
  }
  if (payload.empty()) {
    phase_ = Phase::ended;
    return makeStep(ClientEvent::close, used, 0);
  }
  if (payload.size() == 1) return violate(used, kCloseProtocolError, "close frame of one byte");
  // The code is big-endian: 0x03 0xE8 gives 1000.
  const auto code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  if (!sendableCloseCode(code)) return violate(used, kCloseProtocolError, "close code that may not be sent");
  std::string_view reason(reinterpret_cast<const char*>(payload.data() + 2), payload.size() - 2);
  if (!validUtf8(reason)) return violate(used, kCloseInvalidData, "close reason that is not UTF-8");
  phase_ = Phase::ended;
  return makeStep(ClientEvent::close, used, code);
}

// O(bytes) for headers and control payloads, O(1) for the payload of a data frame or pong.
ClientFrameParser::Step ClientFrameParser::parse(std::span<std::uint8_t> chunk) {
  // What a ping returned last time may live here; the caller is done with it.
  if (collected_ && phase_ != Phase::payload) collected_.reset();
  std::size_t at = 0;
  while (phase_ != Phase::ended) {
    // Tested before the end of the chunk, so a ping with no payload is returned at once even when
    // its last mask byte ends the chunk.
    if (phase_ == Phase::payload) {
      const std::uint8_t opcode = first_ & kOpcodeBits;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size() - at));
      std::span<std::uint8_t> piece = chunk.subspan(at, take);
      at += take;
      remaining_ -= take;
      if (opcode != kPing && opcode != kClose) {  // data and pongs are dropped unread
        if (remaining_ > 0) break;
        phase_ = Phase::first;
        if (opcode == kPong) return makeStep(ClientEvent::pong, at);
        // Control frames never get here, so a ping between fragments leaves the message open. A
        // first byte of 0x01 opens a message, 0x00 keeps it open and 0x80 closes it.
        inMessage_ = (first_ & kFin) == 0;
        continue;
      }
      unmask(piece);
      if (remaining_ == 0 && !collected_) return controlWhole(at, piece);
      if (!collected_) collected_ = std::make_unique<Collected>();
      // Cannot overflow: control frames over 125 bytes were refused at their second byte, and
      // remaining_ bounds the sum of the pieces.
      std::copy(piece.begin(), piece.end(), collected_->bytes.begin() + collected_->size);
      collected_->size += piece.size();
      if (remaining_ > 0) break;
      return controlWhole(at, std::span(collected_->bytes.data(), collected_->size));
    }
    if (at == chunk.size()) break;
    const std::uint8_t b = chunk[at++];
    switch (phase_) {
      case Phase::first: {
        std::string_view fault;
        if (!takeFirst(b, fault)) return violate(at, kCloseProtocolError, fault);
        phase_ = Phase::second;
        break;
      }
      case Phase::second: {
        if ((b & kMaskBit) == 0) return violate(at, kCloseProtocolError, "unmasked frame");
        const std::uint8_t length = b & kLengthBits;
        // This also turns away 126 and 127, so a control frame never enters Phase::length.
        if (isControl(first_ & kOpcodeBits) && length > kMaxControlPayload) {
          return violate(at, kCloseProtocolError, "control frame over 125 bytes");
        }
        // Below 126 the value is the length itself; 126 announces 2 length bytes and 127 announces
        // 8, which are shifted into remaining_ from 0.
        remaining_ = length < 126 ? length : 0;
        count_ = length < 126 ? 4 : length == 126 ? 2 : 8;
        phase_ = length < 126 ? Phase::mask : Phase::length;
        break;
      }
      case Phase::length:
        remaining_ = remaining_ << 8 | b;
        if (--count_ > 0) break;
        // Tested once the last length byte is in; exactly 65536 passes.
        if (remaining_ > kMaxClientFrame) return violate(at, kCloseTooBig, "frame over 64 KiB");
        count_ = 4;
        phase_ = Phase::mask;
        break;
      case Phase::mask:
        // Four shifts push the previous frame's key out of the 32 bits, so mask_ needs no reset.
        mask_ = mask_ << 8 | b;
        if (--count_ > 0) break;
        phase_ = Phase::payload;  // count_ is 0: where the unmasking starts in the key
        break;
      case Phase::payload:
      case Phase::ended: break;
    }
  }
  // The chunk is used up here, unless the parser had already ended on entry: then the loop never
  // runs and used is 0.
  return makeStep(ClientEvent::none, at);
}

}  // namespace tolvane
