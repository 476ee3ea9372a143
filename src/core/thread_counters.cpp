// The blocks of per-thread counter slots and the sums over them.
#include "core/thread_counters.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

namespace tolvane {
namespace {

// A thread's slots; each block starts on a cache line of its own.
struct alignas(64) Block {
  std::atomic<std::int64_t> slots[ThreadCounters::kCapacity] = {};
};

struct Registry {
  std::mutex mutex;  // guards blocks only; never held by an add
  std::vector<std::unique_ptr<Block>> blocks;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may count while the process ends
  return *r;
}

std::atomic<std::size_t>& reserved() {
  static std::atomic<std::size_t> next{0};
  return next;
}

}  // namespace

std::size_t ThreadCounters::reserve(std::size_t n) {
  std::size_t first = reserved().fetch_add(n, std::memory_order_relaxed);
  if (first + n > kCapacity) {
    // A build with more counters than slots: no thread may count past its block.
    std::fputs("more counter slots than ThreadCounters::kCapacity\n", stderr);
    std::abort();
  }
  return first;
}

std::atomic<std::int64_t>* ThreadCounters::attach() {
  auto block = std::make_unique<Block>();
  std::atomic<std::int64_t>* slots = block->slots;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.blocks.push_back(std::move(block));
  }
  local_ = slots;
  return slots;
}

std::int64_t ThreadCounters::sum(std::size_t slot) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::int64_t total = 0;
  for (const auto& block : r.blocks) total += block->slots[slot].load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(std::span<const std::int64_t> upperBounds)
    : bounds_(upperBounds), first_(ThreadCounters::reserve(upperBounds.size() + 2)) {}

Histogram::Snapshot Histogram::read() const {
  Snapshot snap;
  std::int64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += ThreadCounters::sum(first_ + i);
    snap.cumulative.push_back(running);
  }
  snap.sum = ThreadCounters::sum(first_ + bounds_.size() + 1);
  return snap;
}

}  // namespace tolvane
