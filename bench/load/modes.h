// The three runs of tolvane-load: idle hold, load at a rate, and the saturation sweep.
#pragma once

#include <atomic>
#include <string>

#include "fleet.h"
#include "json_line.h"
#include "options.h"
#include "proc_stats.h"
#include "pump.h"
#include "summary.h"

namespace tolvane::load {

inline constexpr int kExitOk = 0;
inline constexpr int kExitSetup = 1;
inline constexpr int kExitInterrupted = 2;
inline constexpr int kExitCheckFailed = 3;

struct RunContext {
  const LoadOptions& options;
  Fleet& fleet;
  PumpSet* pumps;  // null for the idle run
  ProcSampler& sampler;
  const std::atomic<bool>& stop;
  ServerFigures server;
  std::string human;  // the summary for stderr, built as the run goes
};

// Each run starts with every socket open (or failed) and writes its own figures into `json`.
int runIdle(RunContext& run, JsonLine& json);
int runLoad(RunContext& run, JsonLine& json);
int runMax(RunContext& run, JsonLine& json);

}  // namespace tolvane::load
