// The process's event loops: one single-threaded executor per worker thread, handed out in turn.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace tolvane {

// Installs the loops once, before the first connection is accepted; later reads take no lock.
void setEventLoops(std::vector<boost::asio::any_io_executor> loops);

// The next loop in turn (round-robin), or fallback when no loops were installed (tests, tools).
boost::asio::any_io_executor nextEventLoop(const boost::asio::any_io_executor& fallback);

std::size_t eventLoopCount();

}  // namespace tolvane
