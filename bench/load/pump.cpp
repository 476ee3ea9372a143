// Pump lanes: one prepared statement sends a whole batch of pg_notify calls in one round trip.
#include "pump.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "payload.h"

namespace tolvane::load {
namespace {

// Sends stamped notifications over several database sessions, one thread per session, either paced
// to a rate or as fast as the round trips allow. connect opens the sessions and prepares the
// statement, start launches one runLane per lane, and wait joins them and adds up their counts. A
// lane's fields are written by its own thread during a run, so they are read after the join;
// progress is visible earlier through the atomics. Each start must be followed by wait before the
// next start.
constexpr const char* kStatement = "tl_load_notify";
// unnest pairs the two arrays element by element, and count folds the calls into a single result
// row. The statement is its own transaction, so a batch is delivered as a whole or not at all.
// PostgreSQL drops identical channel and payload pairs within a transaction; the sequence number
// keeps them distinct.
constexpr const char* kSql = "SELECT count(pg_notify(c, p)) FROM unnest($1::text[], $2::text[]) AS t(c, p)";
constexpr int kBatchWhenUnpaced = 500;
constexpr double kBatchesPerSecond = 200;  // paced: a batch every 5 ms per lane at most
constexpr int kMaxBatch = 2000;
constexpr auto kLateGrace = std::chrono::milliseconds(250);

// Array elements are our channel names and stamps: letters, digits, '_', ' ' and '.', safe in quotes.
void appendElement(std::string& array, std::string_view element) {
  if (array.size() > 1) array.push_back(',');
  array.push_back('"');
  array.append(element);
  array.push_back('"');
}

int chooseBatch(const PumpPlan& plan, int lanes) {
  if (plan.batch > 0) return plan.batch;
  if (plan.rate <= 0) return kBatchWhenUnpaced;
  const double perLane = plan.rate / lanes;
  // At 100000/s over 2 lanes each lane gets 50000/s, and 50000 / 200 gives batches of 250. A rate
  // of 50/s truncates to 0 and is raised to 1. An explicit plan.batch bypasses this upper limit.
  return std::clamp(static_cast<int>(perLane / kBatchesPerSecond), 1, kMaxBatch);
}

std::string firstLine(const char* text) {
  std::string s(text ? text : "");
  const auto nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

}  // namespace

Result<std::unique_ptr<PumpSet>> PumpSet::connect(const std::string& connInfo, int pumps,
                                                  std::vector<std::string> channels) {
  // The set owns its lanes from here on, so an early error return closes the connections already
  // opened. Lanes not reached yet hold a null pointer, which PQfinish ignores.
  std::unique_ptr<PumpSet> set(new PumpSet());
  set->channels_ = std::move(channels);
  set->lanes_.resize(static_cast<std::size_t>(pumps));
  for (auto& lane : set->lanes_) {
    lane.conn = PQconnectdb(connInfo.c_str());
    if (PQstatus(lane.conn) != CONNECTION_OK) {
      return makeError("pump cannot connect to the database: " + firstLine(PQerrorMessage(lane.conn)));
    }
    PGresult* res = PQprepare(lane.conn, kStatement, kSql, 2, nullptr);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    // The text is copied before PQclear because the message belongs to the result.
    const std::string why = firstLine(PQresultErrorMessage(res));
    PQclear(res);
    if (!ok) return makeError("pump cannot prepare its statement: " + why);
  }
  return set;
}

PumpSet::~PumpSet() {
  stop_.store(true);
  // The threads use the connections, so they must have ended before PQfinish. A statement already
  // in flight is waited for.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& lane : lanes_) PQfinish(lane.conn);
}

void PumpSet::start(const PumpPlan& plan) {
  stop_.store(false);
  sentSoFar_.store(0);
  batch_ = chooseBatch(plan, static_cast<int>(lanes_.size()));
  // Set before any thread starts: a lane that finished first would otherwise have its decrement
  // overwritten, and running() would stay true.
  runningPumps_.store(static_cast<int>(lanes_.size()));
  for (std::size_t p = 0; p < lanes_.size(); ++p) {
    lanes_[p].sent.assign(channels_.size(), 0);
    lanes_[p].statements = 0;
    lanes_[p].error.clear();
    // The plan is captured by value because the thread may outlive the caller's object.
    threads_.emplace_back([this, p, plan] { runLane(static_cast<int>(p), plan, batch_); });
  }
}

PumpTotals PumpSet::wait() {
  for (auto& t : threads_) t.join();
  threads_.clear();
  PumpTotals totals;
  totals.batch = batch_;
  totals.sentPerChannel.assign(channels_.size(), 0);
  for (const auto& lane : lanes_) {
    for (std::size_t c = 0; c < channels_.size(); ++c) {
      totals.sentPerChannel[c] += lane.sent[c];
      totals.sent += lane.sent[c];
    }
    totals.statements += lane.statements;
    // Lanes run side by side, so the longest one gives the duration. The error kept is that of the
    // lowest-numbered failing lane.
    totals.seconds = std::max(totals.seconds, lane.seconds);
    if (totals.error.empty()) totals.error = lane.error;
  }
  return totals;
}

void PumpSet::runLane(int pump, const PumpPlan& plan, int batch) {
  using Clock = std::chrono::steady_clock;
  Lane& lane = lanes_[static_cast<std::size_t>(pump)];
  const std::size_t channelCount = channels_.size();
  const double laneRate = plan.rate / static_cast<double>(lanes_.size());
  // 1000/s over 2 lanes for 10 s gives 5000 per lane. Unpaced runs get 0 here and use the deadline
  // instead, so dueAt never divides by a zero rate.
  const auto limit = static_cast<std::uint64_t>(std::llround(laneRate * plan.durationSeconds));
  std::vector<std::uint64_t> seq(channelCount, 0);
  std::string channelArray;
  std::string payloadArray;
  std::string payload;
  PayloadStamp stamp;
  stamp.trial = plan.trial;
  stamp.pump = static_cast<std::uint32_t>(pump);

  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.durationSeconds));
  auto dueAt = [&](std::uint64_t j) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(j / laneRate));
  };
  std::uint64_t next = 0;  // index of the next notification of this lane
  while (!stop_.load(std::memory_order_relaxed)) {
    std::uint64_t count = static_cast<std::uint64_t>(batch);
    if (plan.rate > 0) {
      // A lane that cannot keep up stops soon after the deadline; the shortfall shows in the rate.
      if (next >= limit || Clock::now() > deadline + kLateGrace) break;
      // The last batch shrinks to fit: a limit of 12 with batches of 5 sends 5, 5 and 2.
      count = std::min<std::uint64_t>(count, limit - next);
      // Wait until the batch's last notification is due; a lane that is behind sends at once.
      const auto due = dueAt(next + count - 1);
      while (Clock::now() < due && !stop_.load(std::memory_order_relaxed)) {
        // Sleeping at most 50 ms at a time lets a slow lane notice stop() without waiting for its
        // whole batch to fall due.
        std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(50)));
      }
      if (stop_.load(std::memory_order_relaxed)) break;
    } else if (Clock::now() >= deadline) {
      break;
    }
    channelArray.assign("{");
    payloadArray.assign("{");
    std::vector<std::size_t> channelOfItem(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      // Starting at the pump number spreads the lanes: with 3 channels, pump 0 begins 0, 1, 2 and
      // pump 1 begins 1, 2, 0.
      const std::size_t c = (next + k + static_cast<std::uint64_t>(pump)) % channelCount;
      channelOfItem[k] = c;
      stamp.seq = ++seq[c];
      stamp.sentNs = realtimeNs();
      encodePayload(stamp, static_cast<std::size_t>(plan.size), payload);
      appendElement(channelArray, channels_[c]);
      appendElement(payloadArray, payload);
    }
    channelArray.push_back('}');
    payloadArray.push_back('}');
    const char* values[2] = {channelArray.c_str(), payloadArray.c_str()};
    PGresult* res = PQexecPrepared(lane.conn, kStatement, 2, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok) lane.error = "pump " + std::to_string(pump) + ": " + firstLine(PQresultErrorMessage(res));
    PQclear(res);
    if (!ok) {
      // Not sent: roll the sequence numbers back so the counts stay exact.
      for (std::size_t c : channelOfItem) --seq[c];
      break;
    }
    // Counted only after the server has accepted the batch, so the totals exclude a failed one.
    for (std::size_t c : channelOfItem) ++lane.sent[c];
    ++lane.statements;
    next += count;
    sentSoFar_.fetch_add(count, std::memory_order_relaxed);
  }
  lane.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  runningPumps_.fetch_sub(1);
}

}  // namespace tolvane::load
