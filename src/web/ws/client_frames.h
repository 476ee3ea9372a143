// The frames a client sends, read a chunk at a time with a few bytes of state per socket: its pings, its close, its
// faults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tolvane {

// Status codes of the close frames the server answers with (RFC 6455, 7.4.1).
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// The largest frame a client may send, payload bytes; a longer one ends the socket with 1009.
inline constexpr std::uint64_t kMaxClientFrame = 64 * 1024;
// The largest payload of a control frame (ping, pong, close).
inline constexpr std::size_t kMaxControlPayload = 125;

// What a parse stopped at.
enum class ClientEvent : std::uint8_t {
  none,       // every byte was taken; nothing to answer
  pong,       // a whole pong (its data is not kept)
  ping,       // a whole ping: the step's payload is its application data
  close,      // a whole, valid close: the step's code is the one to answer with (0: the close had none)
  violation,  // the stream broke the protocol: the step's code and fault say how
};

// Reads the frames of one socket from the bytes handed to it, chunk by chunk as they came, so a
// frame may be split anywhere. Data frames and pongs are skipped without a copy; only a control
// frame whose payload is split between chunks is collected, in a buffer that exists until that
// frame is whole. Between chunks it keeps a few bytes: where in which frame it stands.
//
// Faults (each a violation with 1002 unless said): a reserved bit, an unknown opcode, an
// unmasked frame, a control frame that is fragmented or longer than 125 bytes, a continuation
// outside a fragmented message or a new message inside one, a close payload of one byte or with a
// code that may not be sent, a close reason that is not UTF-8 (1007), a frame longer than
// kMaxClientFrame (1009). After a close or a violation the parser takes no more bytes.
class ClientFrameParser {
 public:
  struct Step {
    ClientEvent event = ClientEvent::none;
    std::size_t used = 0;                   // bytes taken from the chunk; the rest is for the next parse
    std::uint16_t code = 0;                 // close and violation: the code of the answer
    std::span<const std::uint8_t> payload;  // ping: its unmasked data, valid until the next parse
    std::string_view fault;                 // violation: what broke the protocol, in a few words
  };

  ClientFrameParser();
  ~ClientFrameParser();
  ClientFrameParser(ClientFrameParser&&) noexcept;
  ClientFrameParser& operator=(ClientFrameParser&&) noexcept;

  // Takes bytes from the front of chunk (unmasking a control frame's payload in place) until
  // the chunk ends or an event; a pong, ping or close returns right after its frame, so the
  // caller parses the rest again.
  Step parse(std::span<std::uint8_t> chunk);

  // True once a close or a violation came: nothing more is parsed.
  bool ended() const { return phase_ == Phase::ended; }
  // No part of a frame has been taken: the next byte starts one.
  bool betweenFrames() const { return phase_ == Phase::first; }

 private:
  enum class Phase : std::uint8_t { first, second, length, mask, payload, ended };
  struct Collected;  // a control frame's payload that came in pieces

  Step violate(std::size_t used, std::uint16_t code, std::string_view fault);
  bool takeFirst(std::uint8_t b, std::string_view& fault);
  bool takeSecond(std::uint8_t b, std::string_view& fault, std::uint16_t& code);
  bool lengthKnown(std::string_view& fault, std::uint16_t& code);
  Step controlWhole(std::size_t used, std::span<std::uint8_t> payload);
  void unmask(std::span<std::uint8_t> bytes);

  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come (or length bytes as read)
  std::uint32_t mask_ = 0;       // the frame's masking key, first byte in the high bits
  Phase phase_ = Phase::first;
  std::uint8_t first_ = 0;                // the frame's first byte: FIN, reserved bits, opcode
  std::uint8_t count_ = 0;                // length or mask bytes still to read; bytes unmasked so far
  bool inMessage_ = false;                // a fragmented text or binary message is open
  std::unique_ptr<Collected> collected_;  // only while a split control frame is being read
};

}  // namespace tolvane
