// One readiness set per event loop for the sockets whose clients are read: one wait of the loop for all of them.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tolvane {

// A socket's reader as the watch sees it. readableOwner runs on the watch's loop with the watch's
// lock held: it only hands back (a strong reference to) what is to be woken, or null when that is
// gone; wake then runs without the lock, and hands the work to the socket's executor.
class ReadTarget {
 public:
  virtual ~ReadTarget() = default;
  virtual std::shared_ptr<void> readableOwner() = 0;
  virtual void wake(std::shared_ptr<void> owner) = 0;
};

// Lives in its event loop's execution context (one per io_context), so it ends with it. A reader
// adds its socket's descriptor (edge-triggered: it is woken when bytes arrive, up to the socket's
// low-water mark, or the stream ends) and removes it before the descriptor is closed. The loop keeps
// one wait on the set, not an operation per socket: an idle socket costs the set nothing but the
// kernel's entry. Thread-safe.
class ReadWatch : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;  // NOLINT: the service's key

  // The watch of the event loop under ex (which may be a strand of it).
  static ReadWatch& of(const boost::asio::any_io_executor& ex);

  explicit ReadWatch(boost::asio::execution_context& context);
  ~ReadWatch() override;

  using Socket = boost::asio::ip::tcp::socket::native_handle_type;

  // Whether this platform has a watch (Linux epoll); without one no socket is read, and the server
  // refuses CloseHandshake at start-up.
  static bool available();

  // False when the descriptor cannot be watched (the system's error is logged at debug level).
  bool add(Socket fd, ReadTarget* target, const boost::asio::any_io_executor& loop);
  // After this returns, target is never used again.
  void remove(Socket fd);

 private:
  void shutdown() override;
  void armLocked(const boost::asio::any_io_executor& loop);
  void waitLocked();
  void ready();
  // Takes what the set holds and wakes each target; true when it found any.
  bool sweep();

  std::mutex mutex_;  // held while a target pointer is used, never while a target runs
  int epfd_ = -1;
  struct Wait;                  // the loop's wait on the set, of the platform's file
  std::unique_ptr<Wait> wait_;  // made with the first socket's loop
  bool stopped_ = false;
};

}  // namespace tolvane
