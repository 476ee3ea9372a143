// Worker threads of the process's one io_context.
#include "process/runtime.h"

#include <algorithm>

#include "process/platform.h"

namespace tolvane {

int workerThreadCount(int cpus) { return std::max(cpus, 2); }

Runtime::Runtime(int threads) : io_(threads), work_(io_.get_executor()) {
  InterruptBlockedScope noInterrupts;  // inherited by every thread created here
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

}  // namespace tolvane
