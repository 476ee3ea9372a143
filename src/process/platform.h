// Process-level platform calls: CPU count, signals, resource limits.
#pragma once

namespace tolvane {

// The number of CPUs this process may run on (its affinity mask, so taskset controls it).
int usableCpuCount();

// A write to a closed socket or pipe must fail with an error, never end the process.
void ignoreBrokenPipes();

// Keeps SIGINT away from the threads created while it is in effect (worker threads), so
// that only the main thread ever takes it. Restores the previous mask when destroyed.
class InterruptBlockedScope {
 public:
  InterruptBlockedScope();
  ~InterruptBlockedScope();
  InterruptBlockedScope(const InterruptBlockedScope&) = delete;
  InterruptBlockedScope& operator=(const InterruptBlockedScope&) = delete;

 private:
  unsigned char saved_[128];
};

// Blocks until the first interrupt signal arrives; further interrupts stay pending and change nothing.
void waitForInterrupt();

}  // namespace tolvane
