// Frame writes of an upgraded WebSocket connection, each bounded by a deadline.
#include "web/ws_socket.h"

#include <array>
#include <cassert>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvane {

using boost::system::error_code;

WsSocket::WsSocket(PrivateTag, asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

std::size_t WsSocket::available() {
  error_code ec;
  std::size_t n = socket_.available(ec);
  return ec ? 0 : n;
}

// The deadline is a timer of the socket's own, armed per write: its handler and the
// write's completion both run on the strand, so the serial tells a timer that fired for
// this write from one that fired late for an earlier one. The timer's wait and the write
// are allocated from Asio's per-thread recycling cache, not from the heap, once warm.
template <class Buffers>
asio::awaitable<error_code> WsSocket::writeWithin(const Buffers& buffers, std::chrono::milliseconds timeout) {
  if (failed_) co_return failed_;
  assert(!writing_ && "one frame at a time");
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
  auto [ec, written] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
  writing_ = false;
  deadline_.cancel();
  if (timedOut_) ec = asio::error::timed_out;
  if (ec) failed_ = ec;
  co_return ec;
}

asio::awaitable<error_code> WsSocket::writeRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  co_return co_await writeWithin(asio::buffer(bytes.data(), bytes.size()), timeout);
}

asio::awaitable<error_code> WsSocket::writeText(const std::string& payload) {
  if (failed_) co_return failed_;
  const std::size_t headerLength = encodeFrameHeader(Opcode::Text, payload.size(), header_);
  const std::array<asio::const_buffer, 2> frame{asio::buffer(header_.data(), headerLength), asio::buffer(payload)};
  co_return co_await writeWithin(frame, kWriteTimeout);
}

asio::awaitable<error_code> WsSocket::writePing() {
  co_return co_await writeWithin(asio::buffer(kPingFrame.data(), kPingFrame.size()), kWriteTimeout);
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
