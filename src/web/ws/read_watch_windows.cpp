// Windows has no readiness set for the client read path: no socket is watched there.
#include "web/ws/read_watch.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tolvane {

namespace asio = boost::asio;

struct ReadWatch::Wait {};

bool ReadWatch::available() { return false; }

ReadWatch::ReadWatch(asio::execution_context& context) : asio::execution_context::service(context) {}

ReadWatch::~ReadWatch() = default;

ReadWatch& ReadWatch::of(const asio::any_io_executor& ex) {
  return asio::use_service<ReadWatch>(asio::query(ex, asio::execution::context));
}

void ReadWatch::shutdown() { stopped_ = true; }

bool ReadWatch::add(Socket, ReadTarget*, const asio::any_io_executor&) { return false; }

void ReadWatch::remove(Socket) {}

}  // namespace tolvane
