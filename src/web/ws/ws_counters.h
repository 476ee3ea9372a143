// The WebSocket side's counters: upgrades refused, sockets opened and closed, frames written and their delay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/system/error_code.hpp>

#include "core/thread_counters.h"

namespace tolvane {

class WsFrames;

// Why a socket's session closed it.
enum class CloseCause : std::size_t {
  writeFailed,    // a notification's write failed
  writeTimeout,   // a write did not finish within its time limit
  idlePing,       // the ping of an otherwise idle socket failed
  shutdown,       // the server context ended
  relayClosed,    // the channel's relay closed (its LISTEN was refused)
  tokenExpired,   // the socket's token expired (after a close frame that says so)
  clientClosed,   // the client sent a close frame, or broke the protocol (CloseHandshake)
  queueOverflow,  // the socket fell too far behind its channel: its queue overflowed
  count,
};
inline constexpr std::array<const char*, static_cast<std::size_t>(CloseCause::count)> kCloseCauseNames = {
    "write_failed", "write_timeout", "idle_ping",     "shutdown",
    "relay_closed", "token_expired", "client_closed", "queue_overflow"};

// What became of a notification's frame handed to a socket.
enum class FrameOutcome : std::size_t { written, failed, timedOut, count };
inline constexpr std::array<const char*, static_cast<std::size_t>(FrameOutcome::count)> kFrameOutcomeNames = {
    "written", "failed", "timed_out"};

// The statuses an upgrade is refused with, each counted on its own; any other status is counted
// as the last, "other", so that the labels stay a fixed set.
inline constexpr std::array<unsigned, 7> kRefusalStatuses = {400, 401, 403, 405, 426, 500, 503};

// The bounds, in nanoseconds, of the buckets of a notification's delay from its arrival from the
// database to the end of its frame's write: 50 µs to 10 s.
inline constexpr std::array<std::int64_t, 17> kDelayBoundsNs = {
    50'000,      100'000,       250'000,       500'000,       1'000'000,     2'500'000,
    5'000'000,   10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

extern const Counter socketsAccepted;
extern const std::array<Counter, kCloseCauseNames.size()> socketsClosed;
extern const std::array<Counter, kRefusalStatuses.size() + 1> upgradesRefused;  // by kRefusalStatuses, then other
extern const std::array<Counter, kFrameOutcomeNames.size()> framesHandled;
extern const std::array<Counter, kFrameOutcomeNames.size()> frameBytesHandled;
extern const Histogram notificationDelay;

// An upgrade answered with an error status instead of 101 (every refusal, whoever answers it).
void countRefusedUpgrade(unsigned status);
inline void countSocketOpened() { socketsAccepted.add(); }
inline void countSocketClosed(CloseCause cause) { socketsClosed[static_cast<std::size_t>(cause)].add(); }
// The cause of a close after a failed ping: its error, and whether the notifications' sender
// still ran (it stops when one of their writes fails).
CloseCause pingFailureCause(const boost::system::error_code& ec, bool senderRunning);

// The notification frames among frames, once their write has ended with ec (timed_out, another
// error, or none), and on success the delay of each since its notification arrived. O(frames),
// one clock read.
void countFrames(const WsFrames& frames, const boost::system::error_code& ec);

}  // namespace tolvane
