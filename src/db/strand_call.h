// runOn: awaits an operation on another executor (a strand) and resumes on the caller's.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace strand_call_detail {
template <class T>
boost::asio::awaitable<void> storeResult(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace strand_call_detail

// The operation starts on ex and runs there until it completes; the caller resumes on its
// own executor. A lazily started awaitable sees ex as its this_coro::executor.
template <class T, class Executor>
boost::asio::awaitable<T> runOn(Executor ex, boost::asio::awaitable<T> op) {
  // co_spawn needs a default-constructible result for its exception path; Result<T> is not.
  // (No lambda here: g++ 12 moves a coroutine parameter captured by a lambda from the
  // caller's copy, not the frame's, and the frame then destroys the operation twice.)
  std::optional<T> out;
  co_await boost::asio::co_spawn(ex, strand_call_detail::storeResult(std::move(op), &out), boost::asio::use_awaitable);
  co_return std::move(*out);
}

template <class Executor>
boost::asio::awaitable<void> runOn(Executor ex, boost::asio::awaitable<void> op) {
  co_await boost::asio::co_spawn(ex, std::move(op), boost::asio::use_awaitable);
}

}  // namespace tolvane
