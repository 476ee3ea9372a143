// Memory return: the pages of freed small blocks go back to the system when asked.
#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sanitizer_allocator.h"

namespace tolvane {
namespace {

// The resident set size in KiB, from /proc (Linux).
[[maybe_unused]] long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Small blocks, as a released channel's relay, lanes and sessions are: freed, they stay with the
// allocator (below its trim threshold, and not at the top of its heap) until asked for.
TEST(MemoryReturnTest, FreedSmallBlocksLeaveTheResidentSet) {
#if !defined(__linux__) || defined(TOLVANE_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "needs /proc and the C library's own allocator";
#else
  constexpr std::size_t kBlocks = 200000;
  constexpr std::size_t kBlockBytes = 512;
  std::vector<std::unique_ptr<char[]> > blocks(kBlocks);
  for (auto& b : blocks) {
    b.reset(new char[kBlockBytes]);
    for (std::size_t i = 0; i < kBlockBytes; i += 64) b[i] = 1;  // touch each line: resident
  }
  // One block kept at the end holds the heap's top, as live objects do in a server.
  auto keep = std::make_unique<char[]>(kBlockBytes);
  keep[0] = 1;
  blocks.clear();
  blocks.shrink_to_fit();
  const long before = residentKib();
  returnFreedMemory();
  const long after = residentKib();
  ASSERT_GT(before, 0);
  // About 100 MB were freed; most of it must leave.
  EXPECT_LT(after, before - 50 * 1024) << "before " << before << " KiB, after " << after << " KiB";
#endif
}

}  // namespace
}  // namespace tolvane
