// POSIX versions of the process-level platform calls.
#include "process/platform.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstring>

namespace tolvane {

static_assert(sizeof(sigset_t) <= 128, "InterruptBlockedScope keeps a sigset_t");

int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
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

InterruptBlockedScope::InterruptBlockedScope() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::memcpy(saved_, &old, sizeof old);
}

InterruptBlockedScope::~InterruptBlockedScope() {
  sigset_t old;
  std::memcpy(&old, saved_, sizeof old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void waitForInterrupt() {
  // An inherited "ignore" disposition would discard the signal before sigwait sees it.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
  }
}

}  // namespace tolvane
