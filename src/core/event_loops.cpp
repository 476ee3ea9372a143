// Round-robin choice among the process's event loops.
#include "core/event_loops.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <utility>

namespace tolvane {
namespace {

std::vector<boost::asio::any_io_executor>& loops() {
  // A local static is built on first use, so a call from another file's static initialiser still
  // finds a constructed vector.
  static std::vector<boost::asio::any_io_executor> installed;
  return installed;
}
std::atomic<std::size_t> turn{0};

}  // namespace

void setEventLoops(std::vector<boost::asio::any_io_executor> installed) { loops() = std::move(installed); }

boost::asio::any_io_executor connectionExecutor(const boost::asio::any_io_executor& fallback) {
  const auto& all = loops();
  if (all.empty()) return boost::asio::make_strand(fallback);
  // Relaxed order is enough because only the counter's own value matters: with three loops, turns
  // 0, 1, 2, 3 pick loops 0, 1, 2, 0.
  return all[turn.fetch_add(1, std::memory_order_relaxed) % all.size()];
}

boost::asio::any_io_executor loopUnder(const boost::asio::any_io_executor& ex) {
  using boost::asio::strand;
  // target() gives null unless ex holds exactly this type; this first form is what
  // connectionExecutor makes as its fallback.
  if (const auto* s = ex.target<strand<boost::asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<strand<boost::asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace tolvane
