// Building the frames of one write and turning what is left of them into buffers.
#include "web/ws/ws_frames.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

namespace tolvane {

namespace asio = boost::asio;

WsFrames::WsFrames(WsFrames&& other) noexcept : count_(other.count_), bytes_(other.bytes_), written_(other.written_) {
  std::copy_n(other.frames_.begin(), count_, frames_.begin());
  for (std::size_t i = 0; i < count_; ++i) std::construct_at(&owners_[i].note, std::move(other.owners_[i].note));
  other.clear();
}

void WsFrames::addPing() {
  add(encodeFrameHeader(Opcode::Ping, kPingData.size(), frames_[count_].header), kPingData, nullptr);
}

void WsFrames::addRaw(std::string_view bytes) { add(0, bytes, nullptr); }

// O(frames): the bytes already written are skipped from the front, part by part; empty parts go too.
std::span<const asio::const_buffer> WsFrames::gatherRest(Parts& parts) const {
  std::size_t n = 0;
  std::size_t skip = written_;
  auto put = [&](const void* data, std::size_t size) {
    if (skip >= size) {
      skip -= size;
      return;
    }
    parts.set(n++, static_cast<const char*>(data) + skip, size - skip);
    skip = 0;
  };
  for (std::size_t i = 0; i < count_; ++i) {
    put(frames_[i].header.data(), frames_[i].headerLength);
    put(frames_[i].payload, frames_[i].payloadLength);
  }
  return parts.first(n);
}

bool WsFrames::advance(std::size_t n) {
  assert(n <= bytes_ - written_ && "no more written than there was");
  written_ += n;
  return written_ == bytes_;
}

void WsFrames::clear() {
  for (std::size_t i = 0; i < count_; ++i) std::destroy_at(&owners_[i].note);
  count_ = bytes_ = written_ = 0;
}

}  // namespace tolvane
