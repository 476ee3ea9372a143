// SlotSlab: blocks carved into slots, with a free list of the slots given back.
#include "core/slot_slab.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace tolvane {

namespace {
// Hands out equal-sized slots under one mutex, preferring the slot given back last, then the
// uncarved rest of the newest block, then a fresh block. Blocks go back to the heap only in the
// destructor, whether or not their slots were given back, so no slot may be used after that.
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

// Rounding the size up to the alignment keeps each slot in a block aligned: 20 bytes aligned to 8
// become 24.
SlotSlab::SlotSlab(std::size_t slotBytes, std::size_t slotAlign, std::size_t blockBytes)
    : slotBytes_(roundUp(std::max(slotBytes, sizeof(FreeSlot)), std::max(slotAlign, alignof(FreeSlot)))),
      slotAlign_(std::max(slotAlign, alignof(FreeSlot))),
      slotsPerBlock_(std::max<std::size_t>(blockBytes / slotBytes_, 1)) {}

SlotSlab::~SlotSlab() {
  for (void* block : blocks_) ::operator delete(block, std::align_val_t(slotAlign_));
}

void* SlotSlab::take() {
  std::lock_guard lock(mutex_);
  if (free_ != nullptr) {
    FreeSlot* slot = free_;
    free_ = slot->next;
    ++taken_;
    return slot;
  }
  if (blocks_.empty() || carved_ == slotsPerBlock_) {
    blocks_.reserve(blocks_.size() + 1);  // before the block: a failure leaks nothing
    const std::size_t blockBytes = slotsPerBlock_ * slotBytes_;
    blocks_.push_back(::operator new(blockBytes, std::align_val_t(slotAlign_)));
    carved_ = 0;
  }
  void* slot = static_cast<char*>(blocks_.back()) + carved_ * slotBytes_;
  ++carved_;
  ++taken_;
  return slot;
}

void SlotSlab::give(void* slot) {
  if (slot == nullptr) return;
  std::lock_guard lock(mutex_);
  assert(taken_ > 0 && "a slot given back was taken");
  // The link is written into the free slot itself, which is why slots are never smaller than
  // FreeSlot.
  free_ = new (slot) FreeSlot{free_};
  --taken_;
}

SlotSlab::Counts SlotSlab::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{blocks_.size(), taken_};
}

}  // namespace tolvane
