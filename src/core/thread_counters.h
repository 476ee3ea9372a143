// Per-thread counters: each thread adds to slots of its own; a reader sums every thread's slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvane {

// The slots behind Counter and Histogram. Each thread that counts gets a block of its own
// (made on its first add, kept after the thread ends so that no count is lost), on cache lines
// no other thread writes: an add is a load and a store of the thread's own slot, with neither
// a lock nor an atomic read-modify-write, so the hot path costs what a plain increment does.
// A reader sums the slot over every block; it may miss adds made during the sum, never
// count one twice.
class ThreadCounters {
 public:
  // Slots for the whole process: what every counter and histogram bucket reserves.
  static constexpr std::size_t kCapacity = 256;

  // Reserves n consecutive slots for the life of the process and returns the first; called by
  // the constructors of counters in static storage, before any thread counts.
  static std::size_t reserve(std::size_t n);

  // On the calling thread's own slot.
  static void add(std::size_t slot, std::int64_t n) {
    std::atomic<std::int64_t>& s = localSlots()[slot];
    s.store(s.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // Over every thread, ended ones included. Takes a short lock on the list of blocks.
  static std::int64_t sum(std::size_t slot);

 private:
  static std::atomic<std::int64_t>* localSlots() {
    std::atomic<std::int64_t>* slots = local_;
    return slots != nullptr ? slots : attach();
  }
  static std::atomic<std::int64_t>* attach();
  static inline thread_local std::atomic<std::int64_t>* local_ = nullptr;
};

// A count of events, or a level that goes up and down (a socket opens on one thread and closes
// on another: the sum over threads is the level). Lives in static storage.
class Counter {
 public:
  Counter() : slot_(ThreadCounters::reserve(1)) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void add(std::int64_t n = 1) const { ThreadCounters::add(slot_, n); }
  std::int64_t value() const { return ThreadCounters::sum(slot_); }

 private:
  std::size_t slot_;
};

// Observations counted into buckets by upper bound, with their sum. Lives in static storage;
// the bounds (ascending) must outlive it.
class Histogram {
 public:
  explicit Histogram(std::span<const std::int64_t> upperBounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // O(buckets), which are few: the first bucket whose bound is at least value, else the last.
  void observe(std::int64_t value) const {
    std::size_t i = 0;
    while (i < bounds_.size() && value > bounds_[i]) ++i;
    ThreadCounters::add(first_ + i, 1);
    ThreadCounters::add(first_ + bounds_.size() + 1, value);
  }

  struct Snapshot {
    std::vector<std::int64_t> cumulative;  // per bound, then the total count (the "+Inf" bucket)
    std::int64_t sum = 0;
  };
  Snapshot read() const;
  std::span<const std::int64_t> bounds() const { return bounds_; }

 private:
  std::span<const std::int64_t> bounds_;
  std::size_t first_;  // bounds_.size() + 1 bucket slots, then the sum's
};

}  // namespace tolvane
