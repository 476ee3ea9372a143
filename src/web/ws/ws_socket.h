// An upgraded WebSocket connection as the server writes it: whole frames, one at a time, each within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "web/ws/ws_frames.h"

namespace tolvane {

namespace asio = boost::asio;

// A write of which no byte has gone out for this long counts as failed: a client that stops
// reading is dropped this long after the system's buffer for it filled up.
inline constexpr std::chrono::seconds kWriteTimeout{5};

// The receive buffer of an upgraded socket, in bytes (the system may double it).
inline constexpr int kQuietReceiveBuffer = 4096;

// Owns the socket of one WebSocket. It keeps no read buffer: nothing is read from it, or, with
// CloseHandshake, only by a WsReader into its loop's scratch space. A write sends the frames it is handed (each its own
// header bytes and a payload that is never copied) in one gathered write.
//
// Runs on the socket's executor, which is serial (a single-threaded loop or a strand): every
// member is called there, and the caller writes one set of frames at a time (the next write
// starts after the previous one completed). Once a write has failed or timed out, every later
// write fails at once with that error, without touching the network.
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
  // The connection itself, for the reader of a socket that answers its client (ws_reader.h).
  asio::ip::tcp::socket& socket() { return socket_; }

  // Bytes the client has sent that are waiting in the system's buffer; 0 on an error.
  std::size_t available();

  // Writes bytes as they are (the handshake answer), within timeout.
  asio::awaitable<boost::system::error_code> writeRaw(std::string_view bytes, std::chrono::milliseconds timeout);

  // Tries to write the frames on the spot: true when the write has finished (ec says how; the
  // frames are dropped), false when the socket's buffer was full and the rest has been taken
  // for finishWrite (frames is left empty), which the caller must call next.
  bool tryWrite(WsFrames& frames, boost::system::error_code& ec);
  // Writes the rest that tryWrite left; it fails with timed_out once no byte of it has gone out
  // for timeout. done runs on the socket's executor.
  void finishWrite(std::chrono::milliseconds timeout,
                   asio::any_completion_handler<void(boost::system::error_code)> done);

  // Makes a write in flight fail at once (it completes with operation_aborted).
  void abortWrite();
  // Closes the connection without a close frame; a second call does nothing.
  void close();
  // After a close frame: sends the end of the stream, reads and drops whatever the client still
  // sends until it closes its side or `linger` has passed, then closes. Closing with unread bytes
  // (the client's pongs) would reset the connection, and a reset can destroy the close frame
  // before the client has read it. Keeps the socket alive until then.
  void closeAfterPeer(std::chrono::milliseconds linger);

  bool writing() const { return writing_; }

 private:
  struct Rest;  // what a try could not write, and the buffers finishWrite writes it from

  void armDeadline(std::uint64_t serial, std::chrono::steady_clock::time_point at);
  void writeRest();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<Rest> rest_;                    // until finishWrite has written it
  std::unique_ptr<asio::steady_timer> deadline_;  // the limit of the write in flight, once one waited
  std::uint64_t writeSerial_ = 0;
  bool writing_ = false;
  bool timedOut_ = false;
  boost::system::error_code failed_;
};

}  // namespace tolvane
