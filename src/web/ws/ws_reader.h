// The read side of a socket that answers its client (CloseHandshake): a pong for a ping, a close for a close, a close
// for a fault.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "web/ws/client_frames.h"
#include "web/ws/read_watch.h"
#include "web/ws/ws_frames.h"
#include "web/ws/ws_socket.h"

namespace tolvane {

// The one that writes what the reader has to answer: the socket's session.
class WsReaderOwner {
 public:
  virtual ~WsReaderOwner() = default;
  // On the socket's executor, once the reader has a reply to write or has ended.
  virtual void clientSpoke() = 0;
};

// Reads what a client sends and says what to answer. Its socket is in its loop's ReadWatch, not
// in a pending operation of its own; when it is readable, what waits is read on the spot into the
// loop's scratch space and parsed there, so a socket keeps no receive buffer, only the parser's few
// bytes. Pongs and data frames are dropped as they are read.
//
// The pongs of the session's own pings wake nothing: once the client has answered a ping, the
// socket's low-water mark stays one byte above the pongs owed and not read, which are read
// together before a ping once several wait (so a ping costs a move of the mark, not a read).
// Anything else the client sends (a close frame, behind the pongs or with them) crosses the mark
// and is read at once. A client found not to have answered a ping is woken by every byte.
//
// Runs on the socket's executor; it is a member of its owner and must be stopped before the
// socket is closed.
class WsReader final : public ReadTarget {
 public:
  WsReader(std::int64_t number, WsSocket& ws);
  WsReader(const WsReader&) = delete;
  WsReader& operator=(const WsReader&) = delete;
  ~WsReader() override;

  // Starts reading (once; on the socket's executor): every arrival now wakes the loop, so the
  // low-water mark and the small receive buffer the socket keeps for an unread stream go.
  void start(std::weak_ptr<WsReaderOwner> owner);
  // Leaves the loop's watch; before the socket is closed.
  void stop();

  // Around each ping the session writes. Before: what waits is read when the pongs owed have
  // piled up or the client is not known to answer (the pongs of earlier pings, mostly, without a
  // wake of their own); true when that made a reply due, which goes first.
  bool beforePing();
  void pingWritten();

  // A reply is waiting, or the socket is to close.
  bool due() const { return pong_ != nullptr || state_ != State::reading; }
  // Adds the reply that is due to frames: the close frame once the client's close or a fault
  // came (a pong still waiting then is dropped), otherwise the pong of the latest ping. False when
  // there is none. The frames point into the reader until replyWritten.
  bool takeReply(WsFrames& frames);
  // The write of the reply taken last has ended, either way.
  void replyWritten() { sending_.reset(); }
  // The socket is to be closed now: its close frame has been taken (the caller writes it first),
  // or the client went away.
  bool ended() const { return state_ == State::gone || (state_ != State::reading && closeTaken_); }

  std::shared_ptr<void> readableOwner() override { return owner_.lock(); }
  void wake(std::shared_ptr<void> owner) override;

 private:
  enum class State : std::uint8_t { reading, closing, gone };

  void readable();
  // Reads and parses what waits, a few scratch-fulls at most; true when more may wait.
  bool readWaiting();
  // Parses the chunk; false once the socket is to close.
  bool take(std::span<std::uint8_t> chunk);
  void drain();
  void placeMark();
  void setLowWater(int bytes);

  std::int64_t number_;
  WsSocket& ws_;  // the owner's; outlives the reader
  std::weak_ptr<WsReaderOwner> owner_;
  ClientFrameParser parser_;
  std::unique_ptr<std::string> pong_;     // the latest ping's pong, whole, until taken
  std::unique_ptr<std::string> sending_;  // the pong being written
  std::array<std::uint8_t, 4> closeFrame_;
  std::uint16_t closeCode_ = 0;
  State state_ = State::reading;
  std::uint8_t lowWater_ = 1;  // the socket's low-water mark, bytes
  bool closeTaken_ = false;
  bool watched_ = false;
  std::uint8_t unreadPongs_ = 0;  // pongs of pings written that have not been read (come or not)
  bool ponger_ = false;           // the client answered the pings it was sent, as far as read
};

}  // namespace tolvane
