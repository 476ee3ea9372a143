// What the system knows of this process: start time, resident memory, descriptors and threads.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvane {

struct ProcessStats {
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<double> cpuSeconds;        // user and system time
  std::optional<std::int64_t> residentBytes;
  std::optional<std::int64_t> virtualBytes;
  std::optional<std::int64_t> openDescriptors;
  std::optional<std::int64_t> maxDescriptors;  // the soft limit
  std::optional<std::int64_t> threads;
};

// Read at each call; a figure the system does not give stays empty. Reads memory-backed
// files of the system only (Linux: /proc/self), which never wait on a device. O(descriptors)
// for the count of open ones.
ProcessStats readProcessStats();

}  // namespace tolvane
