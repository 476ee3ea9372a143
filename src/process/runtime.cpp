// Worker threads, each running an event loop of its own.
#include "process/runtime.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "core/event_loops.h"
#include "process/platform.h"

namespace tolvane {

int workerThreadCount(int cpus) { return std::max(cpus, 2); }

Runtime::Runtime(int threads) {
  threads = std::max(threads, 1);
  std::vector<boost::asio::any_io_executor> executors;
  for (int i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));  // one thread: no locks in its own queue
    work_.emplace_back(loops_.back()->get_executor());
    // A loop opens its epoll and timer descriptors with its first timer or socket; open them
    // now, so that they are not taken later from a process that may be short of descriptors.
    boost::asio::steady_timer opener(*loops_.back());
    executors.emplace_back(loops_.back()->get_executor());
  }
  setEventLoops(std::move(executors));
  InterruptBlockedScope noInterrupts;  // inherited by every thread created here
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

}  // namespace tolvane
