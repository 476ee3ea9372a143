// Process figures on Linux, from /proc/self and the resource limits.
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/process_stats.h"

namespace tolvane {
namespace {

// The seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word) {
    if (word != "btime") continue;
    long long seconds = 0;
    if (in >> seconds) return static_cast<double>(seconds);
    return std::nullopt;
  }
  return std::nullopt;
}

// The fields of /proc/self/stat after the command name, which may hold blanks and parentheses.
void readStat(ProcessStats& out) {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(line.substr(close + 2));
  // Field 3 (state) comes first here; utime and stime are fields 14 and 15, num_threads 20,
  // starttime 22, vsize 23 and rss 24.
  std::string value;
  long long utime = 0, stime = 0, threads = 0, start = 0, vsize = 0, rss = 0;
  for (int field = 3; field <= 24 && fields >> value; ++field) {
    long long n = std::strtoll(value.c_str(), nullptr, 10);
    if (field == 14) utime = n;
    if (field == 15) stime = n;
    if (field == 20) threads = n;
    if (field == 22) start = n;
    if (field == 23) vsize = n;
    if (field == 24) rss = n;
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return;
  out.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  out.threads = threads;
  out.virtualBytes = vsize;
  out.residentBytes = rss * page;
  if (std::optional<double> boot = bootTime()) {
    out.startTimeSeconds = *boot + static_cast<double>(start) / static_cast<double>(ticks);
  }
}

std::optional<std::int64_t> openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::int64_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor, open while it is read
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats out;
  readStat(out);
  out.openDescriptors = openDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.maxDescriptors = static_cast<std::int64_t>(limit.rlim_cur);
  }
  return out;
}

}  // namespace tolvane
