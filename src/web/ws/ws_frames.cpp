// Building the frames of one write and turning what is left of them into buffers.
#include "web/ws/ws_frames.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace tolvane {

namespace asio = boost::asio;

WsFrames::WsFrames(WsFrames&& other) noexcept : count_(other.count_), bytes_(other.bytes_), written_(other.written_) {
  std::copy_n(other.frames_.begin(), count_, frames_.begin());
  std::move(other.notes_.begin(), other.notes_.begin() + static_cast<std::ptrdiff_t>(count_), notes_.begin());
  other.count_ = other.bytes_ = other.written_ = 0;
}

void WsFrames::add(std::size_t headerLength, std::string_view payload) {
  assert(count_ < kMaxFrames && "at most kMaxFrames frames per write");
  Frame& f = frames_[count_++];
  f.headerLength = static_cast<std::uint8_t>(headerLength);
  f.payload = payload.data();
  f.payloadLength = payload.size();
  bytes_ += headerLength + payload.size();
}

void WsFrames::addText(RelayMessage note) {
  const std::string& payload = *note->payload;
  notes_[count_] = std::move(note);
  add(encodeFrameHeader(Opcode::Text, payload.size(), frames_[count_].header), payload);
}

void WsFrames::addPing() { add(encodeFrameHeader(Opcode::Ping, kPingData.size(), frames_[count_].header), kPingData); }

void WsFrames::addRaw(std::string_view bytes) { add(0, bytes); }

// O(frames): the bytes already written are skipped from the front, part by part.
std::span<const asio::const_buffer> WsFrames::gather(Parts& parts) const {
  std::size_t skip = written_;
  std::size_t n = 0;
  auto put = [&](const void* data, std::size_t size) {
    if (skip >= size) {
      skip -= size;
      return;
    }
    parts[n++] = asio::const_buffer(static_cast<const char*>(data) + skip, size - skip);
    skip = 0;
  };
  for (std::size_t i = 0; i < count_; ++i) {
    put(frames_[i].header.data(), frames_[i].headerLength);
    put(frames_[i].payload, frames_[i].payloadLength);
  }
  return std::span(parts).first(n);
}

bool WsFrames::advance(std::size_t n) {
  assert(n <= bytes_ - written_ && "no more written than there was");
  written_ += n;
  return written_ == bytes_;
}

void WsFrames::clear() {
  for (std::size_t i = 0; i < count_; ++i) notes_[i].reset();
  count_ = bytes_ = written_ = 0;
}

}  // namespace tolvane
