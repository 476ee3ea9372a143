// Windows versions of the process-level platform calls: the affinity mask, the console's interrupts.
#include <windows.h>

#include <bit>

#include "process/platform.h"

namespace tolvane {

namespace {

// Set by the console control handler; the main thread waits on it.
HANDLE interruptEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Runs on a thread of its own that the system starts for each console event. Ctrl-C and
// Ctrl-Break are the interrupt. For the console closing, a log-off or a shutdown the system ends
// the process once this returns, so the handler waits: the main thread's shutdown ends the
// process first, within its grace period.
BOOL WINAPI onConsoleEvent(DWORD type) {
  SetEvent(interruptEvent());
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

int usableCpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  int n = std::popcount(static_cast<unsigned long long>(process));
  return n > 0 ? n : 1;
}

// Windows has no SIGPIPE: a send to a closed peer already fails with an error.
void ignoreBrokenPipes() {}

// Console events reach a thread the system makes for them, never the workers: nothing to mask.
InterruptBlockedScope::InterruptBlockedScope() : saved_{} {}

InterruptBlockedScope::~InterruptBlockedScope() = default;

// Windows has no reload signal: a key rotation there takes a restart.
void holdReloadSignal() {}

// Every console event is a stop.
ProcessSignal waitForSignal() {
  HANDLE event = interruptEvent();
  // An inherited "ignore Ctrl-C" flag (a process started with CREATE_NEW_PROCESS_GROUP) would
  // keep the handler from ever seeing it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
  WaitForSingleObject(event, INFINITE);
  return ProcessSignal::Stop;
}

}  // namespace tolvane
