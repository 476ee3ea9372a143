// Reading a client's frames into the loop's scratch space, and the pong or close frame that answers them.
#include "web/ws/ws_reader.h"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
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

// A client's pong of the server's ping: 2 header bytes, the 4-byte mask and the ping's data.
constexpr std::size_t kPongOfPing = 2 + 4 + kPingData.size();

// The pongs of a client that answers are read together, once so many wait: a read costs several
// times what moving the low-water mark does, and the mark must stay within its byte.
constexpr std::uint8_t kPongsReadTogether = 8;
static_assert(kPongsReadTogether * kPongOfPing + 1 <= 255);

bool wouldBlock(const error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace

WsReader::WsReader(std::int64_t number, WsSocket& ws) : number_(number), ws_(ws) {}

WsReader::~WsReader() { stop(); }

void WsReader::start(std::weak_ptr<WsReaderOwner> owner) {
  owner_ = std::move(owner);
  error_code ignored;
  ws_.socket().set_option(boost::asio::socket_base::receive_low_watermark(1), ignored);
  // Room for several of the largest frames (the system caps it at net.core.rmem_max; it costs
  // only while bytes wait): with a window below the peer's segment size (64 KiB on loopback) the
  // peer sends only at its zero-window probes, which back off to seconds, and a close waits
  // behind them.
  ws_.socket().set_option(boost::asio::socket_base::receive_buffer_size(static_cast<int>(4 * kMaxClientFrame)),
                          ignored);
  // Bytes that came before this are reported by the watch at once.
  watched_ = ReadWatch::of(ws_.executor()).add(ws_.socket().native_handle(), this, ws_.executor());
}

void WsReader::stop() {
  if (!watched_) return;
  watched_ = false;
  ReadWatch::of(ws_.executor()).remove(ws_.socket().native_handle());
}

// From the watch, on the loop: on the socket's executor (at once when the watch runs there).
void WsReader::wake(std::shared_ptr<void> owner) {
  boost::asio::dispatch(ws_.executor(), [this, owner = std::move(owner)] { readable(); });
}

void WsReader::readable() {
  if (!watched_ || state_ != State::reading) return;
  std::shared_ptr<WsReaderOwner> owner = owner_.lock();
  if (!owner) return;
  const bool more = readWaiting();
  if (state_ == State::reading && !more) placeMark();
  if (due()) owner->clientSpoke();
  if (more && watched_ && state_ == State::reading) {
    // More may wait: read on after the loop's other work (the watch reports no new edge for it).
    boost::asio::post(ws_.executor(), [this, owner = std::move(owner)] { readable(); });
  }
}

bool WsReader::readWaiting() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    error_code ec;
    const std::size_t got = ws_.socket().receive(boost::asio::buffer(scratch), 0, ec);
    if (wouldBlock(ec)) return false;
    if (ec || got == 0) {
      logDebug("web socket %d closed connection", number_);
      state_ = State::gone;
      return false;
    }
    if (!take(std::span(scratch.data(), got))) return false;
    if (got < kScratch) return false;  // a short read took everything there was
  }
  return true;
}

bool WsReader::beforePing() {
  if (!watched_ || state_ != State::reading) return false;
  // The pongs of a client that answers wait unread until enough have come; anything else it
  // sends crosses the mark and has been read already.
  if (ponger_ && unreadPongs_ < kPongsReadTogether) return false;
  const bool more = readWaiting();
  // Every pong owed had a ping period to come: one missing, and this client is not to be waited
  // for, every byte wakes it.
  if (unreadPongs_ > 0) {
    ponger_ = false;
    unreadPongs_ = 0;
  }
  if (more) {
    if (std::shared_ptr<WsReaderOwner> owner = owner_.lock()) {
      boost::asio::post(ws_.executor(), [this, owner = std::move(owner)] { readable(); });
    }
  }
  return due();
}

void WsReader::pingWritten() {
  if (!watched_ || state_ != State::reading) return;
  if (unreadPongs_ < kPongsReadTogether) ++unreadPongs_;
  placeMark();
}

// One byte above the pongs owed, when the client answers pings and the parser is between
// frames; otherwise the next byte, whatever it is, wakes.
void WsReader::placeMark() {
  const int mark =
      ponger_ && unreadPongs_ > 0 && parser_.betweenFrames() ? static_cast<int>(unreadPongs_ * kPongOfPing) + 1 : 1;
  if (lowWater_ != mark) setLowWater(mark);
}

void WsReader::setLowWater(int bytes) {
  error_code ignored;
  ws_.socket().set_option(boost::asio::socket_base::receive_low_watermark(bytes), ignored);
  lowWater_ = static_cast<std::uint8_t>(bytes);
}

bool WsReader::take(std::span<std::uint8_t> chunk) {
  while (state_ == State::reading) {
    ClientFrameParser::Step step = parser_.parse(chunk);
    chunk = chunk.subspan(step.used);
    switch (step.event) {
      case ClientEvent::none: return true;
      case ClientEvent::pong:
        if (unreadPongs_ > 0) --unreadPongs_;
        ponger_ = true;
        break;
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
    closeFrame_ = {header[0], header[1], static_cast<std::uint8_t>(closeCode_ >> 8),
                   static_cast<std::uint8_t>(closeCode_)};
    frames.addRaw(std::string_view(reinterpret_cast<const char*>(closeFrame_.data()), 2 + codeBytes));
    return true;
  }
  if (state_ == State::gone || !pong_) return false;
  sending_ = std::move(pong_);
  frames.addRaw(*sending_);
  return true;
}

}  // namespace tolvane
