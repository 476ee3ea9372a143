// The client side of RFC 6455 that the load tool needs: handshake request and check, frame parsing, pongs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvane::load {

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string makeWebSocketKey(std::mt19937_64& rng);

// The value the server must answer in Sec-WebSocket-Accept for this key.
std::string expectedAccept(std::string_view key);

std::string buildHandshakeRequest(std::string_view hostPort, std::string_view path, std::string_view key,
                                  std::string_view extraHeaders = {});

// The outcome of reading the handshake response so far.
struct HandshakeReply {
  enum class State { kIncomplete, kAccepted, kRefused };
  State state = State::kIncomplete;
  int status = 0;              // the HTTP status, when the status line was read
  std::size_t headerSize = 0;  // bytes of the response head, when complete
  std::string reason;          // why it was refused
};

// Checks an HTTP response head: status 101, Upgrade websocket, Connection upgrade and the accept value.
// Bytes after the head belong to the first frames and are not looked at.
HandshakeReply checkHandshakeReply(std::string_view received, std::string_view key);

enum class Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payloadSize = 0;
  std::size_t headerSize = 0;
};

enum class ParseStatus { kFrame, kNeedMore, kBad };

// Reads one frame header from the front of `data`. kBad covers reserved bits, unknown opcodes,
// fragmented or oversized control frames and sizes above `maxPayload`.
ParseStatus parseFrameHeader(std::string_view data, std::uint64_t maxPayload, FrameHeader& out, std::string& why);

// A masked client frame (clients must mask): used for pongs.
std::string buildMaskedFrame(Opcode opcode, std::string_view payload, std::mt19937_64& rng);

}  // namespace tolvane::load
