// Process-level platform calls: CPU count, signals, resource limits.
#pragma once

namespace tolvane {

// The number of CPUs this process may run on (its affinity mask, so taskset controls it).
int usableCpuCount();

// A write to a closed socket or pipe must fail with an error, never end the process.
void ignoreBrokenPipes();

// From now on the reload request (SIGHUP on POSIX) never ends the process: it stays pending
// until waitForSignal takes it. Called first thing, before any thread is made.
void holdReloadSignal();

// Keeps the stop and reload signals away from the threads created while it is in effect
// (worker threads), so that only the main thread ever takes them. Restores the previous mask
// when destroyed.
class InterruptBlockedScope {
 public:
  InterruptBlockedScope();
  ~InterruptBlockedScope();
  InterruptBlockedScope(const InterruptBlockedScope&) = delete;
  InterruptBlockedScope& operator=(const InterruptBlockedScope&) = delete;

 private:
  unsigned char saved_[128];
};

enum class ProcessSignal {
  Stop,    // SIGINT or SIGTERM (Ctrl-C, a service manager): shut down
  Reload,  // SIGHUP: read the key files again
};

// Blocks until a stop or reload signal arrives and says which. Once a stop has been taken,
// the caller shuts down: further signals stay pending and change nothing.
ProcessSignal waitForSignal();

}  // namespace tolvane
