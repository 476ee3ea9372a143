// The frames of one gathered write: each frame's own header bytes beside a payload that is never copied.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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
  // Room for the buffers of one write, a header and a payload per frame; set by gather and
  // left unset until then, so that making one on the stack costs nothing.
  class Parts {
   public:
    Parts() {}

   private:
    friend class WsFrames;
    void set(std::size_t i, const void* data, std::size_t size) { std::construct_at(&items_[i], data, size); }
    std::span<const boost::asio::const_buffer> first(std::size_t n) const { return {items_, n}; }
    union {
      boost::asio::const_buffer items_[2 * kMaxFrames];
    };
  };

  WsFrames() = default;
  // Takes the frames and what of them has been written; other is left empty.
  WsFrames(WsFrames&& other) noexcept;
  WsFrames& operator=(WsFrames&&) = delete;
  ~WsFrames() { clear(); }

  // Whether another notification should wait for the next write.
  bool full() const { return count_ == kMaxFrames || bytes_ >= kMaxBytes; }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Frame i's notification, or null when it is a ping or raw bytes. i < size().
  const Notification* notification(std::size_t i) const { return owners_[i].note.get(); }
  // Frame i's bytes, its header included. i < size().
  std::size_t frameBytes(std::size_t i) const { return frames_[i].headerLength + frames_[i].payloadLength; }

  // A final text frame carrying the notification's payload unchanged. Not when full().
  void addText(RelayMessage note) {
    const std::string& payload = *note->payload;
    add(encodeFrameHeader(Opcode::Text, payload.size(), frames_[count_].header), payload, std::move(note));
  }
  // A ping frame with the application data "ping".
  void addPing();
  // Bytes as they are, without a frame header (the handshake's answer).
  void addRaw(std::string_view bytes);

  // The buffers of what is still to be written, in order, in parts.
  std::span<const boost::asio::const_buffer> gather(Parts& parts) const {
    if (written_ > 0) return gatherRest(parts);
    std::size_t n = 0;  // the first try of every write: every part whole
    for (std::size_t i = 0; i < count_; ++i) {
      parts.set(n++, frames_[i].header.data(), frames_[i].headerLength);
      parts.set(n++, frames_[i].payload, frames_[i].payloadLength);
    }
    return parts.first(n);
  }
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
  // The owner of a text frame's payload (empty for the others), made only when its frame is
  // added: a write of one frame makes and drops one, not kMaxFrames.
  union Owner {
    Owner() {}
    ~Owner() {}
    RelayMessage note;
  };
  std::span<const boost::asio::const_buffer> gatherRest(Parts& parts) const;
  void add(std::size_t headerLength, std::string_view payload, RelayMessage note) {
    assert(count_ < kMaxFrames && "at most kMaxFrames frames per write");
    std::construct_at(&owners_[count_].note, std::move(note));
    Frame& f = frames_[count_++];
    f.headerLength = static_cast<std::uint8_t>(headerLength);
    f.payload = payload.data();
    f.payloadLength = payload.size();
    bytes_ += headerLength + payload.size();
  }

  // Only the first count_ entries are set: an empty set of frames costs no stores.
  std::array<Frame, kMaxFrames> frames_;
  std::array<Owner, kMaxFrames> owners_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;    // of every frame, headers included
  std::size_t written_ = 0;  // of bytes_
};

}  // namespace tolvane
