// The log limit's interval word: roll over to a new interval, count the lines in it.
#include "core/log_limit.h"

namespace tolvane {
namespace {

constexpr std::uint64_t pack(std::uint32_t interval, std::uint32_t lines) {
  return static_cast<std::uint64_t>(interval) << 32 | lines;
}
constexpr std::uint32_t intervalOf(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }
constexpr std::uint32_t linesOf(std::uint64_t state) { return static_cast<std::uint32_t>(state); }

}  // namespace

bool LogLimit::admit(Logger& log, Level level, Clock::time_point now) {
  const auto current = static_cast<std::uint32_t>(now.time_since_epoch() / interval_);
  std::uint64_t seen = state_.load(std::memory_order_relaxed);
  // A new interval: one thread swaps the word, takes the old count and writes the count line.
  // The word is only ever swapped for a later interval, so after this loop it holds the current
  // one or a later one that a thread with a fresher clock reading has begun.
  while (intervalOf(seen) < current) {
    if (!state_.compare_exchange_weak(seen, pack(current, 1), std::memory_order_relaxed)) continue;
    const std::uint32_t lines = linesOf(seen);
    if (lines > perInterval_) {
      const std::int64_t span = static_cast<std::int64_t>(current - intervalOf(seen)) * interval_.count();
      log.logf(level, "%s: %d similar lines left out in the last %d s", kind_,
               static_cast<std::int64_t>(lines - perInterval_), span);
    }
    return true;
  }
  // The lines of one interval stay far below 2^32 (each is a request), so the count never
  // carries into the interval's number.
  return linesOf(state_.fetch_add(1, std::memory_order_relaxed)) < perInterval_;
}

}  // namespace tolvane
