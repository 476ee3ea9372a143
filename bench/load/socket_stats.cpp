// Per-socket counting: sequence numbers are per (pump, channel) and a socket has one channel.
#include "socket_stats.h"

#include <algorithm>

namespace tolvane::load {

// Sorts each stamp into the counters of one socket and keeps a high mark per pump, where 0 means
// nothing seen yet. A stamp of another trial is turned away before it can touch the marks, which
// are cleared by the first accepted stamp of a new trial.
void SocketStats::resetWindow(bool open) {
  *this = SocketStats();
  openNow = open;
  openAtStart = open;
  openThroughout = open;
}

bool SequenceTracker::record(const PayloadStamp& stamp, std::uint32_t trial, SocketStats& stats) {
  if (stamp.trial != trial) {
    ++stats.late;
    return false;
  }
  if (stamp.pump >= last_.size()) {
    ++stats.foreign;
    return false;
  }
  if (trial_ != trial) {
    std::fill(last_.begin(), last_.end(), 0);
    trial_ = trial;
  }
  std::uint64_t& last = last_[stamp.pump];
  if (last == 0 && adoptFirst_) {
    last = stamp.seq;
    ++stats.delivered;
    return true;
  }
  if (stamp.seq == last) {
    ++stats.duplicates;
    return false;
  }
  if (stamp.seq < last) {
    ++stats.reorders;
  } else {
    if (stamp.seq > last + 1) {
      // Last 5, then 9: one gap, three skipped (6, 7, 8).
      ++stats.gaps;
      stats.skipped += stamp.seq - last - 1;
    }
    last = stamp.seq;
  }
  ++stats.delivered;
  return true;
}

void SequenceTracker::reset(bool adoptFirst) {
  std::fill(last_.begin(), last_.end(), 0);
  trial_ = 0;
  adoptFirst_ = adoptFirst;
}

}  // namespace tolvane::load
