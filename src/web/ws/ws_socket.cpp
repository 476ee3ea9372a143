// Frame writes of an upgraded WebSocket connection, each bounded by a deadline.
#include "web/ws/ws_socket.h"

#include <array>
#include <cassert>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/ws/send_queue.h"
#include "web/ws/ws_counters.h"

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

struct WsSocket::Rest {
  explicit Rest(WsFrames&& f) : frames(std::move(f)) {}
  WsFrames frames;
  WsFrames::Parts parts;
  std::optional<asio::any_completion_handler<void(error_code)>> done;  // set by finishWrite
  std::chrono::milliseconds timeout{};
  std::chrono::steady_clock::time_point progress;  // when the write last went on
  std::optional<std::size_t> unsent;               // the system's send queue, seen then
};

WsSocket::~WsSocket() = default;

// Most frames fit into the system's send buffer at once: they are written on the spot, with
// neither a wait nor a completion to dispatch. Only frames that do not fit are taken (moved to
// the heap, with what of them was written), for an asynchronous write under a deadline.
bool WsSocket::tryWrite(WsFrames& frames, error_code& ec) {
  ec = failed_;
  if (ec) {
    countFrames(frames, ec);
    frames.clear();
    return true;
  }
  assert(!writing_ && !rest_ && "one write at a time");
  WsFrames::Parts parts;
  const std::size_t written = socket_.write_some(frames.gather(parts), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    failed_ = ec;
    countFrames(frames, ec);
    frames.clear();
    return true;
  }
  ec = {};
  if (frames.advance(written)) {
    countFrames(frames, ec);
    frames.clear();
    return true;
  }
  rest_ = std::make_unique<Rest>(std::move(frames));
  return false;
}

// A timer of the socket's own bounds the write: it fails once it has not gone on for `timeout`,
// neither a byte of it taken by the system nor one of the system's send queue taken by the peer
// (while the system's buffer stays full, a peer that reads slowly frees room in steps too small
// to wake the write). The timer is not moved at each step: when it fires, it is set again from
// the last progress. Its handler and the write's steps all run on the socket's executor, so the
// serial tells a timer that fired for this write from one that fired late for an earlier one.
void WsSocket::finishWrite(std::chrono::milliseconds timeout, asio::any_completion_handler<void(error_code)> done) {
  assert(rest_ && !writing_);
  const std::uint64_t serial = ++writeSerial_;
  writing_ = true;
  timedOut_ = false;
  rest_->done.emplace(std::move(done));
  rest_->timeout = timeout;
  rest_->progress = std::chrono::steady_clock::now();
  rest_->unsent = unsentBytes(socket_);
  // Made by the first write that has to wait: most sockets never need it.
  if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  armDeadline(serial, rest_->progress + timeout);
  writeRest();
}

void WsSocket::armDeadline(std::uint64_t serial, std::chrono::steady_clock::time_point at) {
  deadline_->expires_at(at);
  deadline_->async_wait([self = shared_from_this(), serial](const error_code& ec) {
    if (ec || !self->writing_ || self->writeSerial_ != serial) return;
    Rest& rest = *self->rest_;
    const auto now = std::chrono::steady_clock::now();
    const std::optional<std::size_t> unsent = unsentBytes(self->socket_);
    if (unsent && rest.unsent && *unsent < *rest.unsent) rest.progress = now;  // the peer took some
    rest.unsent = unsent;
    if (now < rest.progress + rest.timeout) {
      self->armDeadline(serial, rest.progress + rest.timeout);
      return;
    }
    self->timedOut_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

// One step of the rest: as much as the system takes once the socket is writable.
void WsSocket::writeRest() {
  socket_.async_write_some(rest_->frames.gather(rest_->parts),
                           [self = shared_from_this()](error_code ec, std::size_t n) {
                             if (!ec && !self->timedOut_) {
                               if (n > 0) {
                                 self->rest_->progress = std::chrono::steady_clock::now();
                                 self->rest_->unsent = unsentBytes(self->socket_);
                               }
                               if (!self->rest_->frames.advance(n)) {
                                 self->writeRest();
                                 return;
                               }
                             }
                             self->writing_ = false;
                             self->deadline_->cancel();
                             asio::any_completion_handler<void(error_code)> done = std::move(*self->rest_->done);
                             if (self->timedOut_) ec = asio::error::timed_out;
                             if (ec) self->failed_ = ec;
                             countFrames(self->rest_->frames, ec);
                             self->rest_.reset();
                             std::move(done)(ec);
                           });
}

asio::awaitable<error_code> WsSocket::writeRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  WsFrames frames;
  frames.addRaw(bytes);
  error_code ec;
  if (tryWrite(frames, ec)) co_return ec;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [result] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this, timeout](auto handler) { finishWrite(timeout, std::move(handler)); }, token);
  co_return result;
}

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

void WsSocket::closeAfterPeer(std::chrono::milliseconds linger) {
  if (deadline_) deadline_->cancel();
  if (!socket_.is_open()) return;
  error_code ec;
  socket_.set_option(asio::socket_base::receive_low_watermark(1), ec);
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    close();
    return;
  }
  struct Drain {
    std::shared_ptr<WsSocket> ws;
    asio::steady_timer timer;
    std::array<char, 512> scratch;
    void read(std::shared_ptr<Drain> self) {
      ws->socket_.async_read_some(asio::buffer(scratch), [self](error_code ec, std::size_t) {
        if (!ec) return self->read(self);
        self->timer.cancel();
        self->ws->close();
      });
    }
  };
  auto drain = std::make_shared<Drain>(Drain{shared_from_this(), asio::steady_timer(socket_.get_executor()), {}});
  drain->timer.expires_after(linger);
  drain->timer.async_wait([weak = std::weak_ptr<Drain>(drain)](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->ws->close();
  });
  drain->read(drain);
}

}  // namespace tolvane
