// What one client socket saw during a measurement window, and the per-pump sequence check behind it.
#pragma once

#include <cstdint>
#include <vector>

#include "payload.h"

namespace tolvane::load {

enum class SocketRole : std::uint8_t {
  kStable,        // connected for the whole run: its deliveries must equal what was sent
  kReconnecting,  // closed and reopened now and then; its counts are informative only
  kStuck,         // stops reading after the handshake; never counted
};

struct SocketStats {
  std::uint64_t delivered = 0;   // our payloads of the current trial, duplicates excluded
  std::uint64_t gaps = 0;        // times the sequence jumped forward
  std::uint64_t skipped = 0;     // sequence numbers jumped over
  std::uint64_t reorders = 0;    // sequence below the highest seen
  std::uint64_t duplicates = 0;  // sequence equal to the highest seen
  std::uint64_t late = 0;        // ours, but from an earlier trial
  std::uint64_t foreign = 0;     // text messages that are not ours
  std::uint64_t pings = 0;
  std::uint64_t pongs = 0;
  std::uint64_t closes = 0;
  std::uint64_t binary = 0;
  std::uint64_t fragmented = 0;
  std::uint64_t bytes = 0;     // payload bytes of text messages
  std::uint32_t connects = 0;  // handshakes completed
  std::uint32_t drops = 0;     // connections that ended while open, not by us
  bool openNow = false;
  bool openAtStart = false;    // open when the window began
  bool openThroughout = true;  // open when the window began and not closed since

  void resetWindow(bool open);
};

// Highest sequence number seen per pump, for one socket, in one trial.
class SequenceTracker {
 public:
  explicit SequenceTracker(int pumps = 1) : last_(static_cast<std::size_t>(pumps), 0) {}

  // Counts the stamp into `stats`. `trial` is the trial being measured; false for a stamp of another.
  bool record(const PayloadStamp& stamp, std::uint32_t trial, SocketStats& stats);
  // A new connection starts from nothing. With `adoptFirst` the first stamp of each pump sets the
  // baseline instead of counting the numbers before it as skipped: for a socket that joins late.
  void reset(bool adoptFirst = false);

 private:
  std::vector<std::uint64_t> last_;
  std::uint32_t trial_ = 0;
  bool adoptFirst_ = false;
};

}  // namespace tolvane::load
