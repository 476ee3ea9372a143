// Turns the byte stream of one client socket into whole messages and control frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvane::load {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // `fragmented`: the message came in more than one frame.
  virtual void onText(std::string_view payload, bool fragmented) = 0;
  virtual void onBinary(std::size_t size, bool fragmented) = 0;
  virtual void onPing(std::string_view payload) = 0;
  virtual void onPong() = 0;
  virtual void onClose() = 0;
};

// Keeps only what a partial frame or a fragmented message needs; an idle socket holds no buffer.
class FrameReader {
 public:
  // The server sends payloads below 8000 bytes; anything near this limit is a broken stream.
  static constexpr std::uint64_t kMaxMessage = 16 * 1024 * 1024;

  // An error means the stream cannot be read on: the caller drops the socket.
  Result<void> feed(std::string_view data, FrameSink& sink);
  void reset();
  bool closed() const { return closed_; }

 private:
  Result<void> consume(std::string_view& data, FrameSink& sink);
  Result<void> dispatch(std::uint8_t opcode, bool fin, std::string_view payload, FrameSink& sink);

  std::string partial_;  // bytes of a frame not yet complete
  std::string message_;  // the fragments of a message so far
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = 0;
  bool closed_ = false;
};

}  // namespace tolvane::load
