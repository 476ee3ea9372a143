// The WebSocket side's counters, in static storage, and what decides which of them counts.
#include "web/ws/ws_counters.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/error.hpp>

#include "web/ws/ws_frames.h"

namespace tolvane {

// Events become array slots here: an enum value or a status's position in its table is the index,
// so the enums and name tables in the header must keep the same order. Outcomes of writes are
// sorted by error code, and only frames that hold a notification count.
const Counter socketsAccepted;
const std::array<Counter, kCloseCauseNames.size()> socketsClosed;
const std::array<Counter, kRefusalStatuses.size() + 1> upgradesRefused;
const std::array<Counter, kFrameOutcomeNames.size()> framesHandled;
const std::array<Counter, kFrameOutcomeNames.size()> frameBytesHandled;
const Histogram notificationDelay{kDelayBoundsNs};

void countRefusedUpgrade(unsigned status) {
  // An unlisted status leaves the iterator at the end, which is the extra last slot: 403 gives
  // index 2, 404 gives 7.
  auto it = std::find(kRefusalStatuses.begin(), kRefusalStatuses.end(), status);
  upgradesRefused[static_cast<std::size_t>(it - kRefusalStatuses.begin())].add();
}

CloseCause pingFailureCause(const boost::system::error_code& ec, bool senderRunning) {
  if (ec == boost::asio::error::timed_out) return CloseCause::writeTimeout;
  // The session stops its sender after a failed write and makes a ping due at once, so that ping's
  // failure is put down to the write.
  return senderRunning ? CloseCause::idlePing : CloseCause::writeFailed;
}

void countFrames(const WsFrames& frames, const boost::system::error_code& ec) {
  FrameOutcome outcome = !ec                                   ? FrameOutcome::written
                         : ec == boost::asio::error::timed_out ? FrameOutcome::timedOut
                                                               : FrameOutcome::failed;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  const auto now = std::chrono::steady_clock::now();
  // The frames must not have been cleared or moved from yet, since either leaves size() at 0.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Notification* note = frames.notification(i);
    if (note == nullptr) continue;  // a ping, or the handshake's answer
    ++count;
    // Header included and whole even when the write failed partway: a 200-byte payload adds 204.
    bytes += static_cast<std::int64_t>(frames.frameBytes(i));
    if (outcome == FrameOutcome::written) {
      notificationDelay.observe(std::chrono::duration_cast<std::chrono::nanoseconds>(now - note->arrived).count());
    }
  }
  if (count == 0) return;
  framesHandled[static_cast<std::size_t>(outcome)].add(count);
  frameBytesHandled[static_cast<std::size_t>(outcome)].add(bytes);
}

}  // namespace tolvane
