// The frames of one gathered write: each frame's own header bytes beside a payload that is never copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "fanout/relay.h"
#include "web/ws/websocket.h"

namespace tolvane {

// Up to kMaxFrames frames for one write, built by the writer where it stands (on its stack,
// so the hot path allocates nothing) and handed to WsSocket::tryWrite. It holds no pointer into
// itself: the buffers of a write are made from it when the write starts (gather), and what has
// been written is a count of bytes. So it moves freely, and a write that has to wait moves the
// frames it was given to the heap and goes on from the same count; no other write can touch them.
//
// A text frame's payload is kept alive by its notification, held here until the frames are
// dropped; the ping's is static; raw bytes are the caller's, who keeps them until the write ends.
class WsFrames {
 public:
  static constexpr std::size_t kMaxFrames = 16;
  // Once the frames hold this many bytes, further notifications wait for the next write.
  static constexpr std::size_t kMaxBytes = 64 * 1024;
  // The buffers of one write: a header and a payload per frame.
  using Parts = std::array<boost::asio::const_buffer, 2 * kMaxFrames>;

  WsFrames() = default;
  // Takes the frames and what of them has been written; other is left empty.
  WsFrames(WsFrames&& other) noexcept;
  WsFrames& operator=(WsFrames&&) = delete;
  ~WsFrames() = default;

  // Whether another notification should wait for the next write.
  bool full() const { return count_ == kMaxFrames || bytes_ >= kMaxBytes; }
  bool empty() const { return count_ == 0; }

  // A final text frame carrying the notification's payload unchanged. Not when full().
  void addText(RelayMessage note);
  // A ping frame with the application data "ping".
  void addPing();
  // Bytes as they are, without a frame header (the handshake's answer).
  void addRaw(std::string_view bytes);

  // The buffers of what is still to be written, in order, in parts.
  std::span<const boost::asio::const_buffer> gather(Parts& parts) const;
  // Counts n more bytes as written; true when every byte has been.
  bool advance(std::size_t n);
  // Drops the frames and lets go of their notifications.
  void clear();

 private:
  struct Frame {
    FrameHeaderBuffer header;  // the first headerLength bytes are set
    std::uint8_t headerLength;
    const char* payload;
    std::size_t payloadLength;
  };
  void add(std::size_t headerLength, std::string_view payload);

  // Only the first count_ entries are set: an empty set of frames costs no stores.
  std::array<Frame, kMaxFrames> frames_;
  std::array<RelayMessage, kMaxFrames> notes_;  // the owners of the text payloads
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;    // of every frame, headers included
  std::size_t written_ = 0;  // of bytes_
};

}  // namespace tolvane
