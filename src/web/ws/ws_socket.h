// An upgraded WebSocket connection as the server writes it: whole frames, one at a time, each within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "fanout/relay.h"
#include "web/ws/websocket.h"

namespace tolvane {

namespace asio = boost::asio;

// A frame that has not been written completely within this time counts as failed, so a
// client that stops reading holds up its channel's deliveries for this long at most.
inline constexpr std::chrono::seconds kWriteTimeout{5};

// The receive buffer of an upgraded socket, in bytes (the system may double it).
inline constexpr int kQuietReceiveBuffer = 4096;

// Owns the socket of one WebSocket. Nothing is ever read from it, so it keeps no read
// buffer; a frame goes out as the socket's own header bytes followed by the caller's
// payload in one gathered write, the payload never copied.
//
// Runs on the socket's executor, which is serial (a single-threaded loop or a strand): every
// member is called there, and the caller writes one frame at a time (the next write starts
// after the previous one completed). Once a write has failed or timed out, every later write
// fails at once with that error, without touching the network.
struct WsFrames;  // the parts of one write, header bytes included

class WsSocket : public std::enable_shared_from_this<WsSocket> {
  struct PrivateTag {};

 public:
  static std::shared_ptr<WsSocket> create(asio::ip::tcp::socket socket) {
    return std::make_shared<WsSocket>(PrivateTag{}, std::move(socket));
  }
  WsSocket(PrivateTag, asio::ip::tcp::socket socket);
  ~WsSocket();
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;

  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Bytes the client has sent that are waiting in the system's buffer; 0 on an error.
  std::size_t available();

  // Writes bytes as they are (the handshake answer), within timeout.
  asio::awaitable<boost::system::error_code> writeRaw(std::string_view bytes, std::chrono::milliseconds timeout);
  // One final text frame carrying payload unchanged, within kWriteTimeout. payload must
  // stay alive until the write completes.
  asio::awaitable<boost::system::error_code> writeText(const std::string& payload);
  // Frames written in one gathered write: at most this many, and payloads past this many
  // bytes wait for the next write.
  static constexpr std::size_t kMaxFramesPerWrite = 16;
  static constexpr std::size_t kMaxBytesPerWrite = 64 * 1024;
  // One final text frame per notification's payload, in order, all in one gathered write
  // within kWriteTimeout; at most kMaxFramesPerWrite. Takes the notifications: each
  // element is empty when the call returns.
  asio::awaitable<boost::system::error_code> writeTexts(std::span<RelayMessage> notes);
  // One ping frame with the application data "ping", within kWriteTimeout.
  asio::awaitable<boost::system::error_code> writePing();

  // The same writes for a caller that is not a coroutine. Each tries the write on the spot:
  // true when it has finished (ec says how), false when the socket's buffer was full and
  // the rest waits for finishWrite, which the caller must call next.
  bool tryTexts(std::span<RelayMessage> notes, boost::system::error_code& ec);
  bool tryPing(boost::system::error_code& ec);
  // Writes the rest that a try left, within timeout; done runs on the socket's executor.
  void finishWrite(std::chrono::milliseconds timeout,
                   asio::any_completion_handler<void(boost::system::error_code)> done);

  // Makes a write in flight fail at once (it completes with operation_aborted).
  void abortWrite();
  // Closes the connection without a close frame; a second call does nothing.
  void close();

  bool writing() const { return writing_; }
  const boost::system::error_code& failure() const { return failed_; }

 private:
  // Writes the first count parts of this thread's frames, built by the caller without a
  // suspension in between; notes own the payloads and are released once written.
  asio::awaitable<boost::system::error_code> writeWithin(std::size_t count, std::span<RelayMessage> notes,
                                                         std::chrono::milliseconds timeout);
  // The part of a write done on the spot: true when finished (ec set); false when the rest
  // has been kept for finishWrite.
  bool tryWrite(std::size_t count, std::span<RelayMessage> notes, boost::system::error_code& ec);
  static std::size_t textParts(std::span<RelayMessage> notes);
  static std::size_t pingParts();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<WsFrames> rest_;                // what a try could not write, until finishWrite has written it
  std::unique_ptr<asio::steady_timer> deadline_;  // the limit of the write in flight, once one waited
  std::uint64_t writeSerial_ = 0;
  bool writing_ = false;
  bool timedOut_ = false;
  boost::system::error_code failed_;
};

}  // namespace tolvane
