// One shared ping clock per event loop: a coarse tick that wakes the sockets whose next ping is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tolvane {

// A socket with a ping to send. pingDue runs on the wheel's loop, outside the socket's executor:
// it only hands the wake on (a post to that executor), so the wheel keeps nothing per socket but
// a weak reference.
class PingClient {
 public:
  virtual ~PingClient() = default;
  virtual void pingDue() = 0;
};

// Lives in its event loop's execution context (one per io_context), so it ends with it. A
// socket schedules its next ping with due(); the wheel's one timer fires every kTick while
// anything is scheduled and wakes each client whose time has come, at most kTick late, on
// the wheel's loop. A client that is gone by then is skipped; a client woken early or twice
// finds nothing due and sleeps again. Thread-safe.
class PingWheel : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTick{100};
  static inline boost::asio::execution_context::id id;  // NOLINT: the service's key

  // The wheel of the event loop under ex (the loop under a socket's executor, which may be a strand).
  static PingWheel& of(const boost::asio::any_io_executor& loop);

  explicit PingWheel(boost::asio::execution_context& context);

  // Wakes client at the first tick at or after when.
  void due(Clock::time_point when, std::weak_ptr<PingClient> client);

 private:
  using Entry = std::weak_ptr<PingClient>;
  void shutdown() override;
  void armLocked(std::int64_t slot);
  void tick(const boost::system::error_code& ec);

  std::mutex mutex_;                                  // never held while a client runs
  std::map<std::int64_t, std::vector<Entry>> slots_;  // by tick number
  std::unique_ptr<boost::asio::steady_timer> timer_;  // made with the first client's loop
  std::int64_t armedSlot_ = -1;                       // the slot the timer waits for; -1 when it does not wait
  bool stopped_ = false;
};

}  // namespace tolvane
