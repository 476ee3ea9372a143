// Process figures on Windows, from the process's times, memory counters and handle count.
#include <windows.h>

#include <psapi.h>  // after windows.h, whose types it uses

#include "core/process_stats.h"

namespace tolvane {
namespace {

// FILETIME counts 100 ns steps; the epoch of its dates is 1601-01-01.
constexpr double kFileTimeStep = 1e-7;
constexpr unsigned long long kUnixEpochInFileTime = 116444736000000000ULL;

unsigned long long steps(const FILETIME& t) {
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats out;
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    out.startTimeSeconds = static_cast<double>(steps(created) - kUnixEpochInFileTime) * kFileTimeStep;
    out.cpuSeconds = static_cast<double>(steps(kernel) + steps(user)) * kFileTimeStep;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(self, &memory, sizeof memory)) {
    out.residentBytes = static_cast<std::int64_t>(memory.WorkingSetSize);
    out.virtualBytes = static_cast<std::int64_t>(memory.PagefileUsage);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) out.openDescriptors = static_cast<std::int64_t>(handles);
  return out;
}

}  // namespace tolvane
