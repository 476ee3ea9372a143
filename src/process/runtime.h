// The worker threads: one io_context per thread, one thread per usable CPU (at least two).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace tolvane {

// Each thread runs an event loop of its own, so a connection's handlers never wait for
// another thread and a wake-up inside a loop needs no futex. New connections are spread
// over the loops in turn (core/event_loops.h); io() is the first loop, which also runs the
// accept loop, the database pool and whatever start-up spawns on it.
class Runtime {
 public:
  // Starts the threads at once; they never take the interrupt signal.
  explicit Runtime(int threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *loops_.front(); }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

// Threads for a process that may run on `cpus` CPUs.
int workerThreadCount(int cpus);

}  // namespace tolvane
