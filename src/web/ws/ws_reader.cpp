// Reading a client's frames into the loop's scratch space, and the pong or close frame that answers them.
#include "web/ws/ws_reader.h"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "core/log.h"
#include "web/ws/websocket.h"

namespace tolvane {
namespace {

using boost::system::error_code;

// One per thread that runs a loop; a chunk lives in it only while it is parsed, never across a wait.
constexpr std::size_t kScratch = 16 * 1024;
thread_local std::array<std::uint8_t, kScratch> scratch;

// At most this many scratch-fulls per wake, so that a client that floods its socket does not keep
// its loop from the other sockets; the rest is read after a turn of the loop.
constexpr int kReadsPerTurn = 4;

bool benign(const error_code& ec) { return ec == boost::asio::error::operation_aborted; }

}  // namespace

WsReader::WsReader(std::int64_t number, WsSocket& ws) : number_(number), ws_(ws) {}

WsReader::~WsReader() = default;

void WsReader::start(std::shared_ptr<WsReaderOwner> owner) {
  error_code ignored;
  ws_.socket().set_option(boost::asio::socket_base::receive_low_watermark(1), ignored);
  // Room for several of the largest frames (the system caps it at net.core.rmem_max; it costs
  // only while bytes wait): with a window below the peer's segment size (64 KiB on loopback) the
  // peer sends only at its zero-window probes, which back off to seconds, and a close waits
  // behind them.
  ws_.socket().set_option(boost::asio::socket_base::receive_buffer_size(static_cast<int>(4 * kMaxClientFrame)),
                          ignored);
  arm(std::move(owner));
}

// The read is tried at once when the socket may hold bytes already, so nothing that came before
// it was started waits for the next arrival.
void WsReader::arm(std::shared_ptr<WsReaderOwner> owner) {
  ws_.socket().async_receive(boost::asio::buffer(landing_),
                             [this, owner = std::move(owner)](const error_code& ec, std::size_t n) mutable {
                               if (!ec) return received(n, std::move(owner));
                               if (benign(ec) || !ws_.socket().is_open()) return;  // the owner closed the socket
                               logDebug("web socket %d closed connection", number_);
                               state_ = State::gone;
                               owner->clientSpoke();
                             });
}

void WsReader::received(std::size_t n, std::shared_ptr<WsReaderOwner> owner) {
  std::copy_n(landing_.begin(), n, scratch.begin());
  // A short read took everything there was; a full one leaves the rest for the scratch space.
  if (n < kLanding) {
    const bool open = take(std::span(scratch.data(), n));
    if (due()) owner->clientSpoke();
    if (open && ws_.socket().is_open()) arm(std::move(owner));
    return;
  }
  std::size_t have = n;
  for (int turn = 0;; ++turn) {
    if (turn == kReadsPerTurn) {
      // More may wait: read on after the loop's other work, not at the next arrival.
      if (due()) owner->clientSpoke();
      boost::asio::post(ws_.executor(), [this, owner = std::move(owner)]() mutable { readOn(std::move(owner)); });
      return;
    }
    error_code ec;
    const std::size_t room = kScratch - have;
    const std::size_t got = ws_.socket().receive(boost::asio::buffer(scratch.data() + have, room), 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
    if (ec || got == 0) {
      take(std::span(scratch.data(), have));
      if (state_ == State::reading) {
        logDebug("web socket %d closed connection", number_);
        state_ = State::gone;
      }
      owner->clientSpoke();
      return;
    }
    const bool open = take(std::span(scratch.data(), have + got));
    have = 0;
    if (!open) {
      owner->clientSpoke();
      return;
    }
    if (got < room) break;  // a short read took everything there was
  }
  const bool open = have == 0 || take(std::span(scratch.data(), have));
  if (due()) owner->clientSpoke();
  if (open && ws_.socket().is_open()) arm(std::move(owner));
}

// The turn after a full one: as a read that found its first bytes in the scratch space.
void WsReader::readOn(std::shared_ptr<WsReaderOwner> owner) {
  if (state_ != State::reading || !ws_.socket().is_open()) return;
  error_code ec;
  const std::size_t got = ws_.socket().receive(boost::asio::buffer(landing_), 0, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return arm(std::move(owner));
  if (ec || got == 0) {
    logDebug("web socket %d closed connection", number_);
    state_ = State::gone;
    owner->clientSpoke();
    return;
  }
  received(got, std::move(owner));
}

bool WsReader::take(std::span<std::uint8_t> chunk) {
  while (state_ == State::reading) {
    ClientFrameParser::Step step = parser_.parse(chunk);
    chunk = chunk.subspan(step.used);
    switch (step.event) {
      case ClientEvent::none: return true;
      case ClientEvent::ping: {
        // Only the latest ping is answered when several came before the pong could go out.
        auto pong = std::make_unique<std::string>();
        FrameHeaderBuffer header;
        const std::size_t length = encodeFrameHeader(Opcode::Pong, step.payload.size(), header);
        pong->append(reinterpret_cast<const char*>(header.data()), length);
        pong->append(reinterpret_cast<const char*>(step.payload.data()), step.payload.size());
        pong_ = std::move(pong);
        break;
      }
      case ClientEvent::close:
        logDebug("web socket %d sent a close frame (code %d), answering it and closing", number_,
                 static_cast<std::int64_t>(step.code));
        closeCode_ = step.code;
        state_ = State::closing;
        break;
      case ClientEvent::violation:
        logDebug("web socket %d broke the protocol (%s), closing with %d", number_, step.fault,
                 static_cast<std::int64_t>(step.code));
        closeCode_ = step.code;
        state_ = State::closing;
        drain();
        break;
    }
  }
  return false;
}

// What else the client has sent is read and dropped, so that closing the socket sends a FIN after
// the close frame, not a reset that could overtake it.
void WsReader::drain() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    error_code ec;
    const std::size_t got = ws_.socket().receive(boost::asio::buffer(scratch), 0, ec);
    if (ec || got < kScratch) return;
  }
}

bool WsReader::takeReply(WsFrames& frames) {
  if (state_ == State::closing) {
    if (closeTaken_) return false;
    closeTaken_ = true;
    pong_.reset();
    // The same code as the client's close (none when it had none), or the fault's.
    const std::size_t codeBytes = closeCode_ != 0 ? 2 : 0;
    FrameHeaderBuffer header;
    encodeFrameHeader(Opcode::Close, codeBytes, header);
    closeFrame_ = {header[0], header[1], static_cast<std::uint8_t>(closeCode_ >> 8), static_cast<std::uint8_t>(closeCode_)};
    frames.addRaw(std::string_view(reinterpret_cast<const char*>(closeFrame_.data()), 2 + codeBytes));
    return true;
  }
  if (state_ == State::gone || !pong_) return false;
  sending_ = std::move(pong_);
  frames.addRaw(*sending_);
  return true;
}

}  // namespace tolvane
