// Frame writes of an upgraded WebSocket connection, each bounded by a deadline.
#include "web/ws/ws_socket.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvane {

using boost::system::error_code;

WsSocket::WsSocket(PrivateTag, asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Writes are tried on the spot first; a full send buffer must report would_block, not block.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  // Nothing is ever read, so what the client sends (pongs, mostly) need not wake the loop: a
  // small receive buffer with a low-water mark of the size asked for (half of the buffer Linux
  // gives, which doubles the request) keeps every arrival quiet until kilobytes have piled
  // up, instead of one wake-up per pong.
  socket_.set_option(asio::socket_base::receive_buffer_size(kQuietReceiveBuffer), ignored);
  socket_.set_option(asio::socket_base::receive_low_watermark(kQuietReceiveBuffer), ignored);
}

std::size_t WsSocket::available() {
  error_code ec;
  std::size_t n = socket_.available(ec);
  return ec ? 0 : n;
}

// The frames of one write as they are put together. Each loop's thread has one: a write
// builds its frames here and tries them on the spot without suspending, so no other write
// of the thread can use them meanwhile. Only a write that has to wait takes a copy of
// what is left, so an idle socket keeps no frame buffers.
struct WsFrames {
  std::array<FrameHeaderBuffer, WsSocket::kMaxFramesPerWrite> headers;
  std::array<asio::const_buffer, 2 * WsSocket::kMaxFramesPerWrite> parts;
  std::array<RelayMessage, WsSocket::kMaxFramesPerWrite> notes;  // the payloads' owners
  std::size_t count = 0;                                         // parts left to write
};

namespace {

thread_local WsFrames scratch;

// What is left of a write, moved into frames of its own: a header part is pointed at the
// copy of its header bytes, and the notes go along to keep the payloads alive.
std::unique_ptr<WsFrames> keepRest(std::span<const asio::const_buffer> rest, std::span<RelayMessage> notes) {
  auto kept = std::make_unique<WsFrames>();
  kept->headers = scratch.headers;
  const auto* from = reinterpret_cast<const std::uint8_t*>(scratch.headers.data());
  const auto* to = reinterpret_cast<const std::uint8_t*>(kept->headers.data());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto* data = static_cast<const std::uint8_t*>(rest[i].data());
    const bool header = data >= from && data < from + sizeof(scratch.headers);
    kept->parts[i] = header ? asio::const_buffer(to + (data - from), rest[i].size()) : rest[i];
  }
  kept->count = rest.size();
  std::move(notes.begin(), notes.end(), kept->notes.begin());
  return kept;
}

}  // namespace

WsSocket::~WsSocket() = default;

// Most frames fit into the system's send buffer at once: they are written on the spot,
// with neither a wait nor a completion to dispatch. Only the part that does not fit is
// kept, for an asynchronous write under a deadline.
bool WsSocket::tryWrite(std::size_t count, std::span<RelayMessage> notes, error_code& ec) {
  // Released on every way out that does not keep them for the rest of the write.
  struct Release {
    std::span<RelayMessage> notes;
    ~Release() {
      for (RelayMessage& n : notes) n.reset();
    }
  } release{notes};
  ec = failed_;
  if (ec) return true;
  assert(!writing_ && !rest_ && "one write at a time");
  std::span<asio::const_buffer> parts = std::span(scratch.parts).first(count);
  std::size_t written = socket_.write_some(parts, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    failed_ = ec;
    return true;
  }
  ec = {};
  while (!parts.empty() && written >= parts.front().size()) {
    written -= parts.front().size();
    parts = parts.subspan(1);
  }
  if (parts.empty()) return true;
  parts.front() += written;
  rest_ = keepRest(parts, notes);
  release.notes = {};
  return false;
}

// A timer of the socket's own bounds the write. Its handler and the write's completion both
// run on the socket's executor, so the serial tells a timer that fired for this write from
// one that fired late for an earlier one.
void WsSocket::finishWrite(std::chrono::milliseconds timeout, asio::any_completion_handler<void(error_code)> done) {
  assert(rest_ && !writing_);
  const std::uint64_t serial = ++writeSerial_;
  writing_ = true;
  timedOut_ = false;
  // Made by the first write that has to wait: most sockets never need it.
  if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  deadline_->expires_after(timeout);
  deadline_->async_wait([self = shared_from_this(), serial](const error_code& ec) {
    if (ec || !self->writing_ || self->writeSerial_ != serial) return;
    self->timedOut_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
  std::span<const asio::const_buffer> parts = std::span(rest_->parts).first(rest_->count);
  asio::async_write(socket_, parts,
                    [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) mutable {
                      self->writing_ = false;
                      self->deadline_->cancel();
                      self->rest_.reset();
                      if (self->timedOut_) ec = asio::error::timed_out;
                      if (ec) self->failed_ = ec;
                      std::move(done)(ec);
                    });
}

asio::awaitable<error_code> WsSocket::writeWithin(std::size_t count, std::span<RelayMessage> notes,
                                                  std::chrono::milliseconds timeout) {
  error_code ec;
  if (tryWrite(count, notes, ec)) co_return ec;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [result] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this, timeout](auto handler) { finishWrite(timeout, std::move(handler)); }, token);
  co_return result;
}

asio::awaitable<error_code> WsSocket::writeRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  scratch.parts[0] = asio::buffer(bytes.data(), bytes.size());
  co_return co_await writeWithin(1, {}, timeout);
}

asio::awaitable<error_code> WsSocket::writeText(const std::string& payload) {
  if (failed_) co_return failed_;
  const std::size_t headerLength = encodeFrameHeader(Opcode::Text, payload.size(), scratch.headers[0]);
  scratch.parts[0] = asio::buffer(scratch.headers[0].data(), headerLength);
  scratch.parts[1] = asio::buffer(payload);
  co_return co_await writeWithin(2, {}, kWriteTimeout);
}

std::size_t WsSocket::textParts(std::span<RelayMessage> notes) {
  assert(notes.size() <= kMaxFramesPerWrite);
  std::size_t n = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const std::string& payload = *notes[i]->payload;
    const std::size_t headerLength = encodeFrameHeader(Opcode::Text, payload.size(), scratch.headers[i]);
    scratch.parts[n++] = asio::buffer(scratch.headers[i].data(), headerLength);
    scratch.parts[n++] = asio::buffer(payload);
  }
  return n;
}

std::size_t WsSocket::pingParts() {
  scratch.parts[0] = asio::buffer(kPingFrame.data(), kPingFrame.size());
  return 1;
}

asio::awaitable<error_code> WsSocket::writeTexts(std::span<RelayMessage> notes) {
  co_return co_await writeWithin(textParts(notes), notes, kWriteTimeout);
}

asio::awaitable<error_code> WsSocket::writePing() { co_return co_await writeWithin(pingParts(), {}, kWriteTimeout); }

bool WsSocket::tryTexts(std::span<RelayMessage> notes, error_code& ec) { return tryWrite(textParts(notes), notes, ec); }

bool WsSocket::tryPing(error_code& ec) { return tryWrite(pingParts(), {}, ec); }

void WsSocket::abortWrite() {
  if (!writing_) return;
  error_code ignored;
  socket_.cancel(ignored);
}

void WsSocket::close() {
  if (deadline_) deadline_->cancel();
  if (!socket_.is_open()) return;
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace tolvane
