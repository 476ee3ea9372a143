// The reactor's descriptor states: kept in a slab of their own, they leave the heap free to shrink after a burst.
#include "core/asio_descriptor_states.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/memory_return.h"
#include "core/process_stats.h"
#include "sanitizer_allocator.h"

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace tolvane {
namespace {

namespace asio = boost::asio;

#if defined(__linux__)
// Raises the soft limit of descriptors to n when the hard limit allows; false when it does not.
[[maybe_unused]] bool allowDescriptors(rlim_t n) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < n) return false;
  limit.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
#endif

// A burst as a server sees one: each new socket's registration with the reactor comes between
// blocks of the moment (a session, its buffers) that are all freed when the burst is over. Had
// each descriptor state been made by itself among those blocks, every one of them would keep
// its page resident; from the slab, the freed blocks lie together and go back to the system.
TEST(AsioDescriptorStatesTest, BurstOfSocketsLeavesNoPagesPinned) {
#if !defined(__linux__) || defined(TOLVANE_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "needs epoll, /proc and the C library's own allocator";
#else
  constexpr std::size_t kSockets = 4000;
  constexpr std::size_t kBlockBytes = 3000;  // below a page: alone between two states, none returns
  if (!allowDescriptors(kSockets + 64)) GTEST_SKIP() << "the descriptor limit is below " << kSockets;
  ASSERT_NE(asioDescriptorSlab(), nullptr);
  const std::size_t takenBefore = asioDescriptorSlab()->counts().taken;

  asio::io_context ctx;
  std::vector<asio::ip::udp::socket> sockets;
  sockets.reserve(kSockets);
  std::vector<std::unique_ptr<char[]> > blocks(kSockets);
  for (std::size_t i = 0; i < kSockets; ++i) {
    sockets.emplace_back(ctx);
    sockets.back().open(asio::ip::udp::v4());  // registers the descriptor with the reactor
    blocks[i].reset(new char[kBlockBytes]);
    for (std::size_t b = 0; b < kBlockBytes; b += 64) blocks[i][b] = 1;  // resident
  }
  EXPECT_EQ(asioDescriptorSlab()->counts().taken, takenBefore + kSockets);
  // One block kept at the end holds the heap's top, as live objects do in a server.
  auto keep = std::make_unique<char[]>(kBlockBytes);
  keep[0] = 1;
  sockets.clear();  // closed: their states stay with the reactor for reuse
  blocks.clear();
  blocks.shrink_to_fit();

  const auto before = readProcessStats().residentBytes;
  returnFreedMemory();
  const auto after = readProcessStats().residentBytes;
  ASSERT_TRUE(before && after);
  // About 12 MB of blocks were freed; most of it must leave.
  constexpr std::int64_t kFreed = kSockets * kBlockBytes;
  EXPECT_LT(*after, *before - kFreed / 2) << "before " << *before / 1024 << " KiB, after " << *after / 1024 << " KiB";
#endif
}

}  // namespace
}  // namespace tolvane
