// floor-sender: the floor a WebSocket fan-out server is measured against. No database and no
// protocol beyond the upgrade: N loops (SO_REUSEPORT) each accept their share of the sockets,
// then write one prepared frame to each socket at --rate, plus a ping every 2 s, and nothing else.
//   floor-sender --port P --sockets N [--threads 8] [--rate 10] [--size 64] [--duration 10]
//                [--mode sendmsg|uring] [--batch 4096] [--pin] [--incoming-cpu] [--shuffle] [--hold 60]
// The port is also read from $PORT. Prints one JSON line on stderr when the last frame is written.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "floor_loop.h"

using namespace tolvane::floor;

namespace {

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: floor-sender --port P --sockets N [--threads T] [--rate R] [--size B] [--duration S]\n"
      "                    [--mode sendmsg|uring] [--batch N] [--pin] [--incoming-cpu] [--shuffle] [--hold S]\n");
  std::exit(2);
}

FloorOptions parse(int argc, char** argv) {
  FloorOptions o;
  if (const char* port = std::getenv("PORT")) o.port = std::atoi(port);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port")
      o.port = std::atoi(value());
    else if (a == "--sockets")
      o.sockets = std::atoi(value());
    else if (a == "--threads")
      o.threads = std::atoi(value());
    else if (a == "--rate")
      o.rate = std::atof(value());
    else if (a == "--size")
      o.size = std::atoi(value());
    else if (a == "--duration")
      o.durationSeconds = std::atof(value());
    else if (a == "--hold")
      o.holdSeconds = std::atof(value());
    else if (a == "--batch")
      o.batch = std::atoi(value());
    else if (a == "--pin")
      o.pin = true;
    else if (a == "--incoming-cpu")
      o.incomingCpu = true;
    else if (a == "--shuffle")
      o.shuffle = true;
    else if (a == "--mode") {
      std::string m = value();
      if (m == "sendmsg")
        o.mode = WriteMode::kSendmsg;
      else if (m == "uring")
        o.mode = WriteMode::kUring;
      else
        usage();
    } else
      usage();
  }
  if (o.sockets < 1 || o.threads < 1 || o.rate <= 0 || o.size < 40 || o.size > 125 || o.batch < 1) usage();
  return o;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  FloorOptions options = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::vector<int> cpus;
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);

  FloorShared shared;
  std::vector<LoopResult> results(static_cast<std::size_t>(options.threads));
  std::vector<std::thread> loops;
  double cpuAtStart = 0;
  for (int t = 0; t < options.threads; ++t) {
    int cpu = options.pin ? cpus[static_cast<std::size_t>(t) % cpus.size()] : -1;
    loops.emplace_back([&, t, cpu] { results[static_cast<std::size_t>(t)] = runFloorLoop(options, shared, cpu); });
  }
  while (shared.startMonoNs.load() == 0) usleep(1000);
  cpuAtStart = cpuSeconds();
  for (std::thread& loop : loops) loop.join();
  double cpu = cpuSeconds() - cpuAtStart;

  LoopResult total;
  std::string perLoop;
  for (const LoopResult& r : results) {
    total.frames.written += r.frames.written;
    total.frames.dropped += r.frames.dropped;
    total.frames.syscalls += r.frames.syscalls;
    total.pings += r.pings;
    if (!perLoop.empty()) perLoop += ',';
    perLoop += std::to_string(r.sockets);
  }
  std::fprintf(stderr,
               "{\"mode\":\"%s\",\"sockets\":%d,\"threads\":%d,\"frames\":%lld,\"dropped\":%lld,\"pings\":%lld,"
               "\"syscalls\":%lld,\"cpu_s\":%.3f,\"cpu_pct\":%.1f,\"us_per_frame\":%.3f,\"per_loop\":[%s]}\n",
               options.mode == WriteMode::kUring ? "uring" : "sendmsg", options.sockets, options.threads,
               total.frames.written, total.frames.dropped, total.pings, total.frames.syscalls, cpu,
               100.0 * cpu / options.durationSeconds,
               total.frames.written > 0 ? cpu * 1e6 / static_cast<double>(total.frames.written) : 0.0, perLoop.c_str());
  // The sockets stay open while the receiver drains; the process ends by itself afterwards.
  sleep(static_cast<unsigned>(options.holdSeconds));
  return 0;
}
