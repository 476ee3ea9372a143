// The worker threads: one io_context, run by one thread per usable CPU (at least two).
#pragma once

#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace tolvane {

class Runtime {
 public:
  // Starts the threads at once; they never take the interrupt signal.
  explicit Runtime(int threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Threads for a process that may run on `cpus` CPUs.
int workerThreadCount(int cpus);

}  // namespace tolvane
