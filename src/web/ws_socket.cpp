// Frame writes of an upgraded WebSocket connection, each bounded by a deadline.
#include "web/ws_socket.h"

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

WsSocket::WsSocket(PrivateTag, asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()) {
  // Writes are tried on the spot first; a full send buffer must report would_block, not block.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

std::size_t WsSocket::available() {
  error_code ec;
  std::size_t n = socket_.available(ec);
  return ec ? 0 : n;
}

// Most frames fit into the system's send buffer at once: they are written on the spot,
// with neither a wait nor a completion to dispatch. Only the part that does not fit goes
// through an asynchronous write, under a deadline: a timer of the socket's own, armed for
// that write. Its handler and the write's completion both run on the strand, so the serial
// tells a timer that fired for this write from one that fired late for an earlier one.
asio::awaitable<error_code> WsSocket::writeWithin(std::span<asio::const_buffer> parts,
                                                  std::chrono::milliseconds timeout) {
  if (failed_) co_return failed_;
  assert(!writing_ && "one write at a time");
  error_code ec;
  std::size_t written = socket_.write_some(parts, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    failed_ = ec;
    co_return ec;
  }
  while (!parts.empty() && written >= parts.front().size()) {
    written -= parts.front().size();
    parts = parts.subspan(1);
  }
  if (parts.empty()) co_return error_code();
  parts.front() += written;

  const std::uint64_t serial = ++writeSerial_;
  writing_ = true;
  timedOut_ = false;
  deadline_.expires_after(timeout);
  deadline_.async_wait([self = shared_from_this(), serial](const error_code& ec) {
    if (ec || !self->writing_ || self->writeSerial_ != serial) return;
    self->timedOut_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
  std::tie(ec, written) = co_await asio::async_write(socket_, parts, asio::as_tuple(asio::use_awaitable));
  writing_ = false;
  deadline_.cancel();
  if (timedOut_) ec = asio::error::timed_out;
  if (ec) failed_ = ec;
  co_return ec;
}

asio::awaitable<error_code> WsSocket::writeRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  parts_[0] = asio::buffer(bytes.data(), bytes.size());
  co_return co_await writeWithin(std::span(parts_).first(1), timeout);
}

asio::awaitable<error_code> WsSocket::writeText(const std::string& payload) {
  const std::string* one = &payload;
  co_return co_await writeTexts(std::span(&one, 1));
}

asio::awaitable<error_code> WsSocket::writeTexts(std::span<const std::string* const> payloads) {
  if (failed_) co_return failed_;
  assert(payloads.size() <= kMaxFramesPerWrite);
  std::size_t n = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::size_t headerLength = encodeFrameHeader(Opcode::Text, payloads[i]->size(), headers_[i]);
    parts_[n++] = asio::buffer(headers_[i].data(), headerLength);
    parts_[n++] = asio::buffer(*payloads[i]);
  }
  co_return co_await writeWithin(std::span(parts_).first(n), kWriteTimeout);
}

asio::awaitable<error_code> WsSocket::writePing() {
  parts_[0] = asio::buffer(kPingFrame.data(), kPingFrame.size());
  co_return co_await writeWithin(std::span(parts_).first(1), kWriteTimeout);
}

void WsSocket::abortWrite() {
  if (!writing_) return;
  error_code ignored;
  socket_.cancel(ignored);
}

void WsSocket::close() {
  deadline_.cancel();
  if (!socket_.is_open()) return;
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace tolvane
