// POSIX versions of the process-level platform calls.
#include "process/platform.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstring>

namespace tolvane {

// Blocks SIGINT, SIGTERM and SIGHUP so that they stay pending until sigwait takes them in
// waitForSignal. A signal mask belongs to one thread and is inherited by the threads it creates,
// so the order matters: holdReloadSignal comes before any thread, and InterruptBlockedScope
// surrounds the creation of workers. waitForSignal then blocks all three for its own thread.
static_assert(sizeof(sigset_t) <= 128, "InterruptBlockedScope keeps a sigset_t");

int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call also fails where the kernel's CPU mask is larger than cpu_set_t; one CPU is then
  // assumed.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

void ignoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

// The signals only the main thread takes, through sigwait.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void holdReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptBlockedScope::InterruptBlockedScope() {
  sigset_t block = handledSignals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::memcpy(saved_, &old, sizeof old);
}

InterruptBlockedScope::~InterruptBlockedScope() {
  sigset_t old;
  std::memcpy(&old, saved_, sizeof old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ProcessSignal waitForSignal() {
  // An inherited "ignore" disposition would discard the signal before sigwait sees it.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigset_t set = handledSignals();
  // Block first, then restore the default actions: in the other order, a signal arriving in
  // between could end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) return ProcessSignal::Reload;
    if (sig == SIGINT || sig == SIGTERM) return ProcessSignal::Stop;
  }
}

}  // namespace tolvane
