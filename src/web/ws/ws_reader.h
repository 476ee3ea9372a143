// The read side of a socket that answers its client (CloseHandshake): a pong for a ping, a close for a close, a close for a fault.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "web/ws/client_frames.h"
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

// Reads what a client sends and says what to answer. It keeps one read pending, into a landing
// area of a few bytes (a pong or a close fits whole); whatever else is waiting is read on the spot
// into the loop's scratch space and parsed there, so a socket has no receive buffer of its own.
// Pongs and data frames are dropped as they are read.
//
// Runs on the socket's executor; it is a member of its owner, which the pending read keeps alive,
// and ends when the owner closes the socket (the pending read then fails and lets go).
class WsReader {
 public:
  WsReader(std::int64_t number, WsSocket& ws);
  WsReader(const WsReader&) = delete;
  WsReader& operator=(const WsReader&) = delete;
  ~WsReader();

  // Starts reading (once; on the socket's executor). Every arrival now wakes the loop, so the
  // low-water mark and the small receive buffer the socket keeps for an unread stream go.
  void start(std::shared_ptr<WsReaderOwner> owner);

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

 private:
  enum class State : std::uint8_t { reading, closing, gone };
  static constexpr std::size_t kLanding = 16;

  void arm(std::shared_ptr<WsReaderOwner> owner);
  void received(std::size_t n, std::shared_ptr<WsReaderOwner> owner);
  void readOn(std::shared_ptr<WsReaderOwner> owner);
  // Parses the chunk; false once the socket is to close.
  bool take(std::span<std::uint8_t> chunk);
  void drain();

  std::int64_t number_;
  WsSocket& ws_;  // the owner's; outlives the reader
  ClientFrameParser parser_;
  std::unique_ptr<std::string> pong_;     // the latest ping's pong, whole, until taken
  std::unique_ptr<std::string> sending_;  // the pong being written
  std::array<std::uint8_t, kLanding> landing_;
  std::array<std::uint8_t, 4> closeFrame_;
  std::uint16_t closeCode_ = 0;
  State state_ = State::reading;
  bool closeTaken_ = false;
};

}  // namespace tolvane
