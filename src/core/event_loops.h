// The process's event loops: one single-threaded executor per worker thread, handed out in turn.
#pragma once

#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace tolvane {

// Installs the loops once, before the first connection is accepted; later reads take no lock.
void setEventLoops(std::vector<boost::asio::any_io_executor> loops);

// The executor a new connection runs on: the next installed loop itself (each is run by one
// thread, so its handlers never run concurrently and a strand per connection would only cost
// memory and a hand-off per handler), or a new strand of fallback when no loops were installed
// (an executor that several threads may run).
boost::asio::any_io_executor connectionExecutor(const boost::asio::any_io_executor& fallback);

// The executor under ex when ex is a strand (the loop it serialises work on), else ex itself:
// for work that should get a strand of its own, or live on the loop, rather than be stacked on
// a connection's strand.
boost::asio::any_io_executor loopUnder(const boost::asio::any_io_executor& ex);

}  // namespace tolvane
