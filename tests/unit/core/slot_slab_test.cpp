// SlotSlab: distinct aligned slots across blocks, and slots given back are handed out again before any new block.
#include "core/slot_slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace tolvane {
namespace {

TEST(SlotSlabTest, SlotsAreDistinctAlignedAndReused) {
  constexpr std::size_t kSlotBytes = 40;  // rounded up to the alignment: 48
  constexpr std::size_t kAlign = 16;
  SlotSlab slab(kSlotBytes, kAlign, 1024);  // 21 slots a block
  std::vector<char*> slots;
  for (int i = 0; i < 100; ++i) {
    slots.push_back(static_cast<char*>(slab.take()));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slots.back()) % kAlign, 0u) << "slot " << i;
    for (std::size_t b = 0; b < kSlotBytes; ++b) slots.back()[b] = static_cast<char>(i);  // fills its slot only
  }
  for (int i = 0; i < 100; ++i) {
    for (std::size_t b = 0; b < kSlotBytes; ++b) ASSERT_EQ(slots[i][b], static_cast<char>(i)) << "slot " << i;
  }
  EXPECT_EQ(slab.counts().taken, 100u);
  EXPECT_EQ(slab.counts().blocks, 5u);

  const std::set<char*> first(slots.begin(), slots.end());
  ASSERT_EQ(first.size(), slots.size());
  for (char* slot : slots) slab.give(slot);
  EXPECT_EQ(slab.counts().taken, 0u);
  std::set<char*> again;
  for (int i = 0; i < 100; ++i) again.insert(static_cast<char*>(slab.take()));
  EXPECT_EQ(again, first);
  EXPECT_EQ(slab.counts().blocks, 5u);
}

}  // namespace
}  // namespace tolvane
