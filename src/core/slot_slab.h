// SlotSlab: equal-sized slots carved from large blocks, for objects that are kept for reuse and never freed.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace tolvane {

// Objects that live as long as their owner and are handed out again and again (Asio keeps
// each descriptor's reactor state this way) would otherwise be spread through the heap, each
// one between blocks that come and go around it: after a burst of thousands of sockets, every
// such object alone keeps its page of the heap resident, long after the blocks beside it were
// freed. Kept in blocks of their own, they hold only the pages they fill.
// Thread-safe: a short lock per take or give, never held while anything else runs.
class SlotSlab {
 public:
  SlotSlab(std::size_t slotBytes, std::size_t slotAlign, std::size_t blockBytes = kBlockBytes);
  ~SlotSlab();
  SlotSlab(const SlotSlab&) = delete;
  SlotSlab& operator=(const SlotSlab&) = delete;

  // Storage for one object, uninitialised: a slot given back earlier, else the next of the
  // current block, else a new block. Never null (allocation failure throws, as new does).
  void* take();
  // Gives a slot back for a later take. The object in it must be destroyed already.
  void give(void* slot);

  struct Counts {
    std::size_t blocks = 0;
    std::size_t taken = 0;  // slots handed out and not given back
  };
  Counts counts() const;

  static constexpr std::size_t kBlockBytes = 64 * 1024;

 private:
  struct FreeSlot {
    FreeSlot* next;
  };

  const std::size_t slotBytes_;
  const std::size_t slotAlign_;
  const std::size_t slotsPerBlock_;
  mutable std::mutex mutex_;
  std::vector<void*> blocks_;
  FreeSlot* free_ = nullptr;
  std::size_t carved_ = 0;  // slots of the newest block handed out so far
  std::size_t taken_ = 0;
};

}  // namespace tolvane
