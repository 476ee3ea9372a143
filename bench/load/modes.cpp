// Run sequencing: window start, pump, drain, collect; sleeps in short steps so an interrupt ends it soon.
#include "modes.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace tolvane::load {
namespace {

using Clock = std::chrono::steady_clock;
// Holds idle sockets, applies one load, or searches for the highest rate that passes. Load and
// sweep both rest on runTrial(), which opens a measuring window, runs the pumps to their end,
// waits for frames in flight, and only then collects and summarises. runMax() doubles the rate
// until a trial fails, then bisects between the last pass and the first failure. Everything runs
// in one controlling thread that polls the fleet and the pumps in short steps, and all three runs
// return an exit code after adding their figures to the shared JSON writer and run.human.
constexpr auto kStep = std::chrono::milliseconds(20);
constexpr auto kProgressEvery = std::chrono::seconds(10);
constexpr double kPumpShortfall = 0.9;  // a trial whose pump reached less than this share is pump-limited
// Ends the doubling if nothing fails: from 1000 the last rate tried is 8192000, as the next would
// be 16384000.
constexpr double kMaxSweepRate = 1e7;

std::string format(const char* fmt, auto... args) {
  char buf[512];
  // Text beyond 511 characters is cut off, not written past the buffer.
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Sleeps until `until` or an interrupt, whichever is first; true when interrupted.
bool sleepUntil(Clock::time_point until, const std::atomic<bool>& stop) {
  while (!stop.load() && Clock::now() < until) std::this_thread::sleep_until(std::min(until, Clock::now() + kStep));
  return stop.load();
}

// Both rates divide by the pump's running time, not by pump plus drain, and are 0 if that time is
// 0. Frames that arrive during the drain still count in framesPerSecond().
struct Trial {
  double rate = 0;
  PumpTotals totals;
  WorkerReport report;
  DeliverySummary delivery;
  double drainSeconds = 0;
  double pumpRate() const { return totals.seconds > 0 ? static_cast<double>(totals.sent) / totals.seconds : 0; }
  double framesPerSecond() const {
    return totals.seconds > 0 ? static_cast<double>(delivery.deliveredAll) / totals.seconds : 0;
  }
};

// Each message should reach every stable socket on its channel. With 100 and 50 messages sent on
// two channels that have 3 and 2 stable sockets, the sum is 300 + 100 = 400.
std::uint64_t expectedStable(const Fleet& fleet, const PumpTotals& totals) {
  std::uint64_t n = 0;
  for (std::size_t c = 0; c < totals.sentPerChannel.size(); ++c) {
    n += totals.sentPerChannel[c] * static_cast<std::uint64_t>(fleet.stableOnChannel(static_cast<int>(c)));
  }
  return n;
}

// Waits until no text frame has arrived for `quiet` (at most `limit`): leftovers of an overrun trial.
void waitQuiet(RunContext& run, Clock::duration quiet = std::chrono::seconds(1),
               Clock::duration limit = std::chrono::seconds(60)) {
  const auto giveUp = Clock::now() + limit;
  std::uint64_t seen = run.fleet.textSeen();
  // The quiet span starts now and restarts whenever the counter moves, so a steady trickle of
  // frames can hold the wait until giveUp.
  auto quietSince = Clock::now();
  while (!run.stop.load() && Clock::now() < giveUp && Clock::now() - quietSince < quiet) {
    std::this_thread::sleep_for(kStep);
    const std::uint64_t now = run.fleet.textSeen();
    if (now != seen) {
      seen = now;
      quietSince = Clock::now();
    }
  }
}

// Runs one window at a given rate and returns its figures. `churn` turns on the reconnects, which
// the sweep leaves off. run.pumps must not be null, so the idle run cannot use this.
Trial runTrial(RunContext& run, std::uint32_t trialId, double rate, bool churn) {
  const LoadOptions& o = run.options;
  Trial t;
  t.rate = rate;
  // The trial first, then the window: frames of an earlier trial that arrive now count as late.
  run.fleet.setTrial(trialId);
  run.fleet.beginWindow();
  PumpPlan plan;
  plan.trial = trialId;
  plan.rate = rate;
  plan.durationSeconds = o.durationSeconds;
  plan.size = o.size;
  plan.batch = o.batch;
  run.pumps->start(plan);

  const auto start = Clock::now();
  auto nextChurn = start + std::chrono::seconds(1);
  auto nextProgress = start + kProgressEvery;
  // The number of sockets reconnected in each second: a fraction of 0.1 with 1000 sockets gives
  // 100.
  const int churnCount = static_cast<int>(std::lround(o.reconnectFraction * o.sockets));
  while (run.pumps->running()) {
    // An interrupt only asks the pumps to stop; the loop goes on until running() is false, so
    // stop() can be called more than once.
    if (sleepUntil(Clock::now() + kStep, run.stop)) run.pumps->stop();
    const auto now = Clock::now();
    if (churn && churnCount > 0 && now >= nextChurn) {
      run.fleet.reconnectSome(churnCount);
      // Advancing from the planned time instead of from `now` keeps a late pass from shifting all
      // later reconnects.
      nextChurn += std::chrono::seconds(1);
    }
    if (!o.quiet && now >= nextProgress) {
      std::fprintf(stderr, "[%4.0fs] sent %llu, delivered to stable sockets %llu, open %d\n",
                   std::chrono::duration<double>(now - start).count(),
                   static_cast<unsigned long long>(run.pumps->sentSoFar()),
                   static_cast<unsigned long long>(run.fleet.stableDelivered()), run.fleet.openNow());
      nextProgress += kProgressEvery;
    }
  }
  t.totals = run.pumps->wait();

  // Based on what was really sent, so it has to follow wait(); a pump that fell short or was
  // stopped does not count as loss.
  const std::uint64_t expected = expectedStable(run.fleet, t.totals);
  const auto drainStart = Clock::now();
  auto drainEnd =
      drainStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.drainSeconds));
  // Interrupted: still give the frames in flight a moment, so the partial figures are not all loss.
  if (run.stop.load()) drainEnd = std::min(drainEnd, drainStart + std::chrono::seconds(1));
  // Ends as soon as the stable sockets have everything expected; the full drain time passes only
  // when frames are missing.
  while (run.fleet.stableDelivered() < expected && Clock::now() < drainEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.drainSeconds = std::chrono::duration<double>(Clock::now() - drainStart).count();
  // The stuck sockets are released only after the drain is timed, so their backlog does not
  // lengthen drainSeconds. The short wait lets that backlog arrive before collect().
  if (o.stuckPerChannel > 0) {
    run.fleet.releaseStuck();
    waitQuiet(run, std::chrono::milliseconds(500), std::chrono::seconds(5));
  }
  t.report = run.fleet.collect();
  // summarize() needs the per-socket data, so it must run before report.sockets is emptied; the
  // latency histogram stays for the later output.
  t.delivery = summarize(t.report, t.totals.sentPerChannel);
  t.report.sockets = {};  // summarised; a sweep keeps many trials
  return t;
}

void writePump(JsonLine& json, const Trial& t, const LoadOptions& o) {
  json.object("pump")
      .field("pumps", o.pumps)
      .field("rate_target", t.rate)
      .field("size", o.size)
      .field("batch", t.totals.batch)
      .field("sent", t.totals.sent)
      .field("statements", t.totals.statements)
      .field("seconds", t.totals.seconds)
      .field("rate_achieved", t.pumpRate())
      .field("drain_seconds", t.drainSeconds)
      .field("error", t.totals.error)
      .close();
}

std::string deliveryLine(const Trial& t) {
  const DeliverySummary& d = t.delivery;
  // The casts match %llu on platforms where a 64-bit count is unsigned long.
  return format(
      "sent %llu at %.0f/s; judged sockets %d: delivered %llu of %llu (lost %llu, extra %llu, sockets short %d, "
      "dropped %d); gaps %llu, reorders %llu, duplicates %llu; frames %.0f/s\n",
      static_cast<unsigned long long>(t.totals.sent), t.pumpRate(), d.judgedSockets,
      static_cast<unsigned long long>(d.delivered), static_cast<unsigned long long>(d.expected),
      static_cast<unsigned long long>(d.lost), static_cast<unsigned long long>(d.extra), d.socketsShort,
      d.stableDropped, static_cast<unsigned long long>(d.gaps), static_cast<unsigned long long>(d.reorders),
      static_cast<unsigned long long>(d.duplicates), t.framesPerSecond());
}

std::string latencyLine(const Histogram& h) {
  return format("latency ms: p50 %.2f, p90 %.2f, p99 %.2f, max %.2f (%llu samples)\n", ms(h.quantile(0.5)),
                ms(h.quantile(0.9)), ms(h.quantile(0.99)), ms(h.max()), static_cast<unsigned long long>(h.count()));
}

}  // namespace

// Keeps the sockets open without sending anything, then judges them by drops and pings.
int runIdle(RunContext& run, JsonLine& json) {
  const LoadOptions& o = run.options;
  run.fleet.beginWindow();
  run.server.windowStart = run.sampler.sampleNow();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.durationSeconds));
  auto nextProgress = start + kProgressEvery;
  // Wakes at the next progress time or at the end, whichever is sooner. A 25 s hold reports at 10
  // and 20 s, then wakes at 25 s and leaves because the end is reached.
  while (!sleepUntil(std::min(end, nextProgress), run.stop) && Clock::now() < end) {
    if (!o.quiet)
      std::fprintf(stderr, "[%4.0fs] open %d\n", std::chrono::duration<double>(Clock::now() - start).count(),
                   run.fleet.openNow());
    nextProgress += kProgressEvery;
  }
  const double held = std::chrono::duration<double>(Clock::now() - start).count();
  // Sampled before collect(), so the server window closes with the hold and not after the tool's
  // own bookkeeping.
  run.server.end = run.sampler.sampleNow();
  const WorkerReport report = run.fleet.collect();
  const DeliverySummary d = summarize(report, {});
  // The expected count assumes one ping every two seconds: a hold of 30 s gives 15 per socket.
  json.object("idle")
      .field("hold_seconds", held)
      .field("pings_expected_per_socket", held / 2.0)
      .field("open_at_end", run.fleet.openNow())
      .close();
  writeDelivery(json, d);
  writeFailures(json, report);
  run.human += format("held %d sockets for %.1f s: pings per socket mean %.2f (min %llu, max %llu); dropped %d\n",
                      d.judgedSockets, held, d.pingsMean, static_cast<unsigned long long>(d.pingsMin),
                      static_cast<unsigned long long>(d.pingsMax), d.stableDropped);
  if (run.stop.load()) return kExitInterrupted;
  // No judged sockets counts as a failure, because a run that watched nothing would otherwise
  // pass.
  if (o.check && (d.stableDropped > 0 || d.notOpen > 0 || d.judgedSockets == 0)) return kExitCheckFailed;
  return kExitOk;
}

// Runs a single trial with reconnects at the requested rate. The server window spans the whole
// trial, drain included.
int runLoad(RunContext& run, JsonLine& json) {
  const LoadOptions& o = run.options;
  run.server.windowStart = run.sampler.sampleNow();
  const Trial t = runTrial(run, 1, o.rate, true);
  run.server.end = run.sampler.sampleNow();
  writePump(json, t, o);
  writeDelivery(json, t.delivery);
  json.field("frames_per_s", t.framesPerSecond());
  writeLatency(json, "latency_ms", t.report.latencyNs);
  writeFailures(json, t.report);
  json.field("pongs_sent", t.report.pongsSent).field("reconnects", t.report.reconnects);
  run.human += deliveryLine(t) + latencyLine(t.report.latencyNs);
  if (!t.totals.error.empty()) run.human += "pump error: " + t.totals.error + "\n";
  // The order sets which code wins: an interrupt first, then a pump error, and only then the
  // delivery check.
  if (run.stop.load()) return kExitInterrupted;
  if (!t.totals.error.empty()) return kExitSetup;
  const DeliverySummary& d = t.delivery;
  if (o.check && (!d.clean() || d.judgedSockets == 0 || d.reorders > 0 || d.duplicates > 0)) return kExitCheckFailed;
  return kExitOk;
}

int runMax(RunContext& run, JsonLine& json) {
  const LoadOptions& o = run.options;
  run.server.windowStart = run.sampler.sampleNow();
  // Without a requested rate the sweep starts at 1000 per second.
  double rate = o.rate > 0 ? o.rate : 1000;
  double lastPass = 0;
  double firstFail = 0;    // 0: no failing rate found yet
  bool pumpBound = false;  // the pump could not reach a rate: higher rates say nothing
  int bestIndex = -1;
  std::vector<Trial> trials;
  std::string limit = "none";
  std::uint32_t id = 1;
  json.array("trials");

  // Returns whether the trial passed; records it.
  auto attempt = [&](double r) {
    // A failed trial can leave frames queued; without this wait they would load the server during
    // the next one.
    waitQuiet(run);
    // Every trial gets a new id, so late frames of an earlier one can be told apart.
    trials.push_back(runTrial(run, id++, r, false));
    // This reference holds only until the next push_back(), which may move the vector; bestIndex
    // is an index for the same reason.
    const Trial& t = trials.back();
    const double p99 = ms(t.report.latencyNs.quantile(0.99));
    // Asked for 4000 per second, a pump that reaches 3500 is below the 3600 needed, so the trial
    // says nothing about the server.
    const bool pumpLimited = t.pumpRate() < kPumpShortfall * r;
    const bool delivered = t.delivery.clean() && t.delivery.judgedSockets > 0;
    const bool pass = delivered && p99 <= o.p99LimitMs && !pumpLimited && t.totals.error.empty();
    // The first matching reason is reported: a trial with missing frames and a high p99 reads
    // "frames missing".
    const char* why = pass                      ? "pass"
                      : !t.totals.error.empty() ? "pump error"
                      : !delivered              ? "frames missing"
                      : p99 > o.p99LimitMs      ? "p99 over limit"
                                                : "pump limited";
    json.element()
        .field("rate", r)
        .field("sent", t.totals.sent)
        .field("rate_achieved", t.pumpRate())
        .field("expected", t.delivery.expected)
        .field("delivered", t.delivery.delivered)
        .field("lost", t.delivery.lost)
        .field("frames_per_s", t.framesPerSecond())
        .field("p50_ms", ms(t.report.latencyNs.quantile(0.5)))
        .field("p99_ms", p99)
        .field("max_ms", ms(t.report.latencyNs.max()))
        .field("drain_seconds", t.drainSeconds)
        .field("result", why)
        .close();
    if (!o.quiet) {
      std::fprintf(stderr, "trial %.4g/s: %s (p99 %.2f ms, delivered %llu of %llu, pump %.4g/s)\n", r, why, p99,
                   static_cast<unsigned long long>(t.delivery.delivered),
                   static_cast<unsigned long long>(t.delivery.expected), t.pumpRate());
    }
    if (!pass) limit = why;
    // Each rate tried after a pass is higher than that pass, so the latest passing trial is also
    // the best one.
    if (pass) bestIndex = static_cast<int>(trials.size()) - 1;
    if (pumpLimited || !t.totals.error.empty()) pumpBound = true;
    return pass;
  };

  // The doubling leaves lastPass and firstFail as a bracket. If 4000 passes and 8000 fails, the
  // limit lies between them; if the first trial fails, lastPass stays 0.
  while (!run.stop.load() && rate <= kMaxSweepRate) {
    if (!attempt(rate)) {
      firstFail = rate;
      break;
    }
    lastPass = rate;
    rate *= 2;
  }
  // Bisecting needs a failing rate to narrow down, and is pointless when the pump was what fell
  // short.
  for (int step = 0; step < o.bisectSteps && firstFail > 0 && !pumpBound && !run.stop.load(); ++step) {
    const double mid = (lastPass + firstFail) / 2;
    // Stops once the bracket is narrower than 2 percent of its upper end: 7900 to 8000 is a gap of
    // 100, below 160.
    if (firstFail - lastPass < 0.02 * firstFail) break;
    if (attempt(mid)) {
      lastPass = mid;
    } else {
      firstFail = mid;
    }
  }
  // The trials array stays open through both loops, because attempt() appends to it; it must close
  // before "saturation" is written.
  json.close();
  run.server.end = run.sampler.sampleNow();
  // Taken after the last trial, when the vector no longer grows; null if no rate passed, and the
  // figures then read 0.
  const Trial* best = bestIndex >= 0 ? &trials[static_cast<std::size_t>(bestIndex)] : nullptr;
  json.object("saturation")
      .field("notifications_per_s", lastPass)
      .field("frames_per_s", best ? best->framesPerSecond() : 0.0)
      .field("p99_ms_at_saturation", best ? ms(best->report.latencyNs.quantile(0.99)) : 0.0)
      .field("first_failing_rate", firstFail)
      .field("limited_by", limit)
      .field("p99_limit_ms", o.p99LimitMs)
      .close();
  run.human += format("saturation: %.0f notifications/s = %.0f frames/s (next limit: %s)\n", lastPass,
                      best ? best->framesPerSecond() : 0.0, limit.c_str());
  if (best) run.human += latencyLine(best->report.latencyNs);
  return run.stop.load() ? kExitInterrupted : kExitOk;
}

}  // namespace tolvane::load
