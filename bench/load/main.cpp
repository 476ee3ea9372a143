// tolvane-load: end-to-end load, idle-capacity and saturation runs against a tolvane server.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fleet.h"
#include "modes.h"
#include "options.h"
#include "proc_stats.h"
#include "pump.h"

namespace {

// Runs the tool from options to exit code: it creates the fleet, connects the pumps unless the run
// is idle, opens the sockets, and hands a RunContext to the run of the chosen mode. Server samples
// are taken around these phases, so their differences show what the sockets and the load cost. The
// result goes to stdout as one JSON line and to stderr as readable text. An interrupt only sets
// gStop, which the phases poll, so an interrupted run still writes its report.
std::atomic<bool> gStop{false};

// A signal may land in the middle of any call, so the handler does nothing beyond one atomic
// store.
void onSignal(int) { gStop.store(true); }

// User plus system time of all threads of this process since it started; callers subtract two
// readings to get a span.
double ownCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a socket whose peer has gone would otherwise kill the tool; ignored, the write
  // fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

const char* modeName(tolvane::load::Mode m) {
  switch (m) {
    case tolvane::load::Mode::kIdle: return "idle";
    case tolvane::load::Mode::kMax: return "max";
    case tolvane::load::Mode::kLoad: return "load";
  }
  return "load";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::load;
  auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    // A failed parse without an error text is a request for help: usage goes to stdout and the
    // exit code is 0.
    const bool help = parsed.errorText().empty();
    if (!help) std::fprintf(stderr, "tolvane-load: %s\n", parsed.errorText().c_str());
    std::fputs(usageText().c_str(), help ? stdout : stderr);
    return help ? kExitOk : kExitSetup;
  }
  const LoadOptions& o = *parsed;
  installSignals();

  auto fleet = Fleet::create(o);
  if (!fleet) {
    std::fprintf(stderr, "tolvane-load: %s\n", fleet.errorText().c_str());
    return kExitSetup;
  }
  std::unique_ptr<PumpSet> pumps;
  if (o.mode != Mode::kIdle) {
    // The pumps get their channel names from the fleet, so both sides use the same ones. A
    // database that cannot be reached ends the run before any socket is opened.
    auto connected = PumpSet::connect(o.dbConnInfo, o.pumps, (*fleet)->channelNames());
    if (!connected) {
      std::fprintf(stderr, "tolvane-load: %s\n", connected.errorText().c_str());
      return kExitSetup;
    }
    pumps = std::move(*connected);
  }

  ProcSampler sampler(o.pid, std::chrono::milliseconds(o.sampleIntervalMs));
  // RunContext holds references to these locals, so they must outlive the run; pumps stays null in
  // idle mode.
  RunContext run{o, **fleet, pumps.get(), sampler, gStop, {}, {}};
  run.server.pid = o.pid;
  // The baseline has to be taken before connectAll(), since memory per socket is counted from it.
  run.server.start = sampler.sampleNow();
  if (o.pid > 0 && !run.server.start.ok) {
    std::fprintf(stderr, "tolvane-load: no process %d to sample\n", o.pid);
    return kExitSetup;
  }

  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = ownCpuSeconds();
  const ConnectPhase phase = run.fleet.connectAll(gStop);
  run.server.ready = sampler.sampleNow();
  run.server.socketsOpened = phase.opened;

  JsonLine json;
  json.field("tool", "tolvane-load")
      .field("mode", modeName(o.mode))
      .field("cores", static_cast<int>(std::thread::hardware_concurrency()))
      .field("threads", o.threads)
      .field("url_path", o.basePath + "listen/" + o.channelPrefix + "N")
      .field("sockets", o.sockets)
      .field("channels", o.channels)
      .field("stuck_sockets", o.stuckPerChannel * o.channels)
      .field("reconnecting_sockets", run.fleet.reconnectingCount())
      .field("reconnect_fraction", o.reconnectFraction)
      .field("duration", o.durationSeconds);
  json.object("connect")
      .field("seconds", phase.seconds)
      .field("opened", phase.opened)
      .field("failed", phase.failed)
      .field("complete", phase.complete)
      .field("per_second", phase.seconds > 0 ? static_cast<double>(phase.opened) / phase.seconds : 0.0)
      .close();

  char line[256];
  std::snprintf(line, sizeof line, "%s: opened %llu of %d sockets in %.2f s (%llu failed) over %d channels\n",
                modeName(o.mode), static_cast<unsigned long long>(phase.opened), run.fleet.totalSockets(),
                phase.seconds, static_cast<unsigned long long>(phase.failed), o.channels);
  run.human += line;

  // This value stands if an interrupt came while connecting; the run is then skipped, but the
  // report below is still written.
  int status = kExitInterrupted;
  if (!gStop.load()) {
    switch (o.mode) {
      case Mode::kIdle: status = runIdle(run, json); break;
      case Mode::kLoad: status = runLoad(run, json); break;
      case Mode::kMax: status = runMax(run, json); break;
    }
  }
  // A skipped run has set neither sample. The end is then taken now and the window begins at the
  // ready sample, so the server figures still have both ends.
  if (!run.server.end.ok) run.server.end = sampler.sampleNow();
  if (!run.server.windowStart.ok) run.server.windowStart = run.server.ready;
  run.server.peakRssBytes = sampler.peakRssBytes();
  run.server.peakDescriptors = sampler.peakDescriptors();
  writeServer(json, run.server);
  // The tool's own load: near --threads x 100% it, not the server, may be the limit.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // 100 percent is one full core: 15 s of CPU time in 10 s of wall time gives 150.
  json.object("tool_process")
      .field("cpu_s", ownCpuSeconds() - cpuStart)
      .field("wall_s", wall)
      .field("cpu_pct", wall > 0 ? 100 * (ownCpuSeconds() - cpuStart) / wall : 0.0)
      .close();
  if (o.pid > 0) {
    const ServerFigures& s = run.server;
    // Bytes per socket is the growth from start to ready over the opened sockets: 20000 to 60000
    // KiB with 10000 sockets gives 4096.
    std::snprintf(line, sizeof line,
                  "server %d: RSS %lld -> %lld -> %lld KiB (peak %lld), %.0f bytes/socket; fds %d -> %d; CPU %.1f%% "
                  "in the window\n",
                  o.pid, static_cast<long long>(s.start.rssBytes / 1024),
                  static_cast<long long>(s.ready.rssBytes / 1024), static_cast<long long>(s.end.rssBytes / 1024),
                  static_cast<long long>(s.peakRssBytes / 1024),
                  phase.opened ? static_cast<double>(s.ready.rssBytes - s.start.rssBytes) / phase.opened : 0.0,
                  s.start.descriptors, s.end.descriptors, cpuPercent(s.windowStart, s.end));
    run.human += line;
  }
  json.field("exit_status", status);
  std::puts(json.finish().c_str());
  // Flushed first, so the JSON line is out before the readable text follows on stderr.
  std::fflush(stdout);
  if (!o.quiet) std::fputs(run.human.c_str(), stderr);
  if (o.check && phase.failed > 0 && status == kExitOk) status = kExitCheckFailed;
  return status;
}
