// Reads /proc/N/stat and /proc/N/fd for a process tree.
#include "proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::load {
namespace {

// Measures a process tree by reading /proc and turns the figures into totals, CPU percentages and
// peaks. A sample first maps parents to children over all processes, then walks down from the root
// and adds up each member's figures. ProcSampler repeats this on its own thread, and that thread
// and sampleNow both feed the peaks through note.
struct StatLine {
  int ppid = 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  long threads = 0;
  long rssPages = 0;
};

bool readStat(int pid, StatLine& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name in parentheses may hold blanks and ')': fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  char state = 0;
  // Scanning starts at the state, the third field of the line. Nine skipped fields lie between the
  // parent pid and utime, four between stime and the thread count, and three more before the
  // resident pages. The suppressed fields do not count, so a full match yields 6.
  const int got =
      std::sscanf(p + 1, " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %*s %*s %ld %*s %*s %*s %ld",
                  &state, &out.ppid, &out.utime, &out.stime, &out.threads, &out.rssPages);
  return got == 6;
}

int countDescriptors(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* d = opendir(path);
  if (!d) return 0;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The given process and every process below it.
std::vector<int> processTree(int root) {
  std::unordered_map<int, std::vector<int>> children;
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      StatLine s;
      if (readStat(static_cast<int>(pid), s)) children[s.ppid].push_back(static_cast<int>(pid));
    }
    closedir(d);
  }
  std::vector<int> tree{root};
  // The vector grows while it is walked, so each child is visited in turn for its own children. An
  // index is used because insert may reallocate and would invalidate iterators.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto it = children.find(tree[i]);
    if (it != children.end()) tree.insert(tree.end(), it->second.begin(), it->second.end());
  }
  return tree;
}

}  // namespace

ProcSample sampleProcessTree(int pid) {
  ProcSample out;
  out.at = std::chrono::steady_clock::now();
  if (pid <= 0) return out;
  StatLine root;
  if (!readStat(pid, root)) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const long page = sysconf(_SC_PAGESIZE);
  for (int p : processTree(pid)) {
    StatLine s;
    // A process may exit between the tree scan and this read; it is left out and the sample stays
    // valid. Only a missing root makes the whole sample not ok.
    if (!readStat(p, s)) continue;
    out.rssBytes += s.rssPages * page;
    out.cpuSeconds += static_cast<double>(s.utime + s.stime) / tick;
    out.threads += static_cast<int>(s.threads);
    out.descriptors += countDescriptors(p);
    ++out.processes;
  }
  out.ok = true;
  return out;
}

double cpuPercent(const ProcSample& from, const ProcSample& to) {
  if (!from.ok || !to.ok) return 0;
  const double wall = std::chrono::duration<double>(to.at - from.at).count();
  if (wall <= 0) return 0;
  // 3 CPU seconds over 2 seconds of wall time give 150, that is one and a half cores.
  return 100.0 * (to.cpuSeconds - from.cpuSeconds) / wall;
}

ProcSampler::ProcSampler(int pid, std::chrono::milliseconds interval) : pid_(pid), interval_(interval) {
  if (pid_ > 0) thread_ = std::thread([this] { run(); });
}

ProcSampler::~ProcSampler() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between run's test of stop_
    // and its wait, which would delay the join by a whole interval.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

ProcSample ProcSampler::sampleNow() {
  ProcSample s = sampleProcessTree(pid_);
  note(s);
  return s;
}

void ProcSampler::note(const ProcSample& s) {
  if (!s.ok) return;
  std::int64_t seen = peak_.load();
  // The sampling thread and a sampleNow caller may update the peak together. A failed exchange
  // reloads seen, so the loop ends once the stored peak is at least this sample.
  while (s.rssBytes > seen && !peak_.compare_exchange_weak(seen, s.rssBytes)) {
  }
  int fds = peakFds_.load();
  while (s.descriptors > fds && !peakFds_.compare_exchange_weak(fds, s.descriptors)) {
  }
}

void ProcSampler::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The lock is released during the slow /proc scan so that the destructor can set stop_
    // meanwhile; its join still waits for that scan to finish.
    lock.unlock();
    note(sampleProcessTree(pid_));
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace tolvane::load
