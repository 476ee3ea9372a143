// Frame reassembly: control frames may arrive between the fragments of a message and are handled at once.
#include "frame_reader.h"

#include "ws_protocol.h"

namespace tolvane::load {

// Bytes of one socket enter through feed(), which hands them to consume(); that loop cuts off one
// whole frame at a time and gives it to dispatch(), which calls the sink. An incomplete frame
// waits in partial_ for the next feed(), while the fragments of a message gather in message_ as
// long as inMessage_ is set. Once a close frame is seen, feed() ignores its input until reset().
void FrameReader::reset() {
  partial_.clear();
  partial_.shrink_to_fit();
  message_.clear();
  message_.shrink_to_fit();
  inMessage_ = false;
  closed_ = false;
}

Result<void> FrameReader::feed(std::string_view data, FrameSink& sink) {
  if (closed_) return {};  // nothing after a close frame counts
  // With nothing left over, frames are parsed straight from the caller's bytes, and only an
  // unfinished tail is copied.
  if (partial_.empty()) {
    if (auto r = consume(data, sink); !r) return r;
    if (!data.empty()) partial_.assign(data);
    return {};
  }
  partial_.append(data);
  std::string_view rest(partial_);
  if (auto r = consume(rest, sink); !r) return r;
  // consume() leaves `rest` pointing into partial_: keep only the unread tail.
  partial_.erase(0, partial_.size() - rest.size());
  if (partial_.empty()) partial_.shrink_to_fit();
  return {};
}

Result<void> FrameReader::consume(std::string_view& data, FrameSink& sink) {
  while (!data.empty() && !closed_) {
    FrameHeader h;
    std::string why;
    const ParseStatus st = parseFrameHeader(data, kMaxMessage, h, why);
    if (st == ParseStatus::kBad) return makeError(why);
    if (st == ParseStatus::kNeedMore) return {};
    if (h.masked) return makeError("masked frame from the server");
    // Subtracting the header size avoids a sum that could overflow. With a 2-byte header and a
    // 5-byte payload, 4 bytes give 2 < 5, so all 4 stay in data for the next feed().
    if (data.size() - h.headerSize < h.payloadSize) return {};
    const std::string_view payload = data.substr(h.headerSize, h.payloadSize);
    if (auto r = dispatch(h.opcode, h.fin, payload, sink); !r) return r;
    data.remove_prefix(h.headerSize + h.payloadSize);
  }
  return {};
}

Result<void> FrameReader::dispatch(std::uint8_t opcode, bool fin, std::string_view payload, FrameSink& sink) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::kPing: sink.onPing(payload); return {};
    case Opcode::kPong: sink.onPong(); return {};
    case Opcode::kClose:
      // Set before the sink is called, so closed() is already true inside onClose(); it also ends
      // the loop in consume().
      closed_ = true;
      sink.onClose();
      return {};
    case Opcode::kText:
    case Opcode::kBinary:
      if (inMessage_) return makeError("new message inside a fragmented one");
      if (!fin) {
        inMessage_ = true;
        messageOpcode_ = opcode;
        message_.assign(payload);
        return {};
      }
      if (opcode == static_cast<std::uint8_t>(Opcode::kText)) {
        sink.onText(payload, false);
      } else {
        sink.onBinary(payload.size(), false);
      }
      return {};
    case Opcode::kContinuation:
      if (!inMessage_) return makeError("continuation frame outside a message");
      // Checked before the append, so continuations cannot push message_ past the limit.
      if (message_.size() + payload.size() > kMaxMessage) return makeError("message too large");
      message_.append(payload);
      if (!fin) return {};
      inMessage_ = false;
      if (messageOpcode_ == static_cast<std::uint8_t>(Opcode::kText)) {
        sink.onText(message_, true);
      } else {
        sink.onBinary(message_.size(), true);
      }
      message_.clear();
      return {};
  }
  return makeError("unknown opcode");
}

}  // namespace tolvane::load
