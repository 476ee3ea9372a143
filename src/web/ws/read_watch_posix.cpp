// The per-loop readiness set (Linux epoll), waited on by the loop's reactor like any descriptor.
#include "web/ws/read_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>

#include "core/event_loops.h"
#include "core/log.h"

namespace tolvane {

namespace asio = boost::asio;
using boost::system::error_code;

struct ReadWatch::Wait : asio::posix::stream_descriptor {
  using asio::posix::stream_descriptor::stream_descriptor;
};

bool ReadWatch::available() { return true; }

ReadWatch::ReadWatch(asio::execution_context& context)
    : asio::execution_context::service(context), epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epfd_ < 0) logDebug("epoll_create1(): %s", std::strerror(errno));
}

// The set's descriptor belongs to wait_ once that exists, and to the watch before.
ReadWatch::~ReadWatch() {
  if (!wait_ && epfd_ >= 0) ::close(epfd_);
}

ReadWatch& ReadWatch::of(const asio::any_io_executor& ex) {
  return asio::use_service<ReadWatch>(asio::query(ex, asio::execution::context));
}

void ReadWatch::shutdown() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (!wait_ && epfd_ >= 0) ::close(epfd_);
  wait_.reset();  // closes the set when it holds it
  epfd_ = -1;
}

bool ReadWatch::add(Socket fd, ReadTarget* target, const asio::any_io_executor& loop) {
  std::lock_guard lock(mutex_);
  if (stopped_ || epfd_ < 0) return false;
  // The wait is queued before the first descriptor joins, so no readiness of the set goes unseen.
  armLocked(loop);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = target;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  logDebug("epoll_ctl(ADD, %d): %s", static_cast<std::int64_t>(fd), std::strerror(errno));
  return false;
}

void ReadWatch::remove(Socket fd) {
  std::lock_guard lock(mutex_);
  if (stopped_ || epfd_ < 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void ReadWatch::armLocked(const asio::any_io_executor& loop) {
  if (wait_) return;  // queued since the first socket, and again after each readiness
  wait_ = std::make_unique<Wait>(loopUnder(loop), epfd_);
  waitLocked();
}

void ReadWatch::waitLocked() {
  wait_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    if (!ec) ready();
  });
}

// O(ready sockets). The set is edge-triggered in the loop's reactor too: everything it holds is
// taken before the wait is queued again, and once more after, for what came in between (when
// other threads run the loop, the reactor may have seen that edge before the wait was queued).
void ReadWatch::ready() {
  while (sweep()) {
  }
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !wait_) return;
    waitLocked();
  }
  sweep();
}

bool ReadWatch::sweep() {
  constexpr int kBatch = 256;
  std::array<epoll_event, kBatch> events;
  std::vector<std::pair<ReadTarget*, std::shared_ptr<void>>> woken;
  bool any = false;
  for (int n = kBatch; n == kBatch;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      n = ::epoll_wait(epfd_, events.data(), kBatch, 0);
      for (int i = 0; i < n; ++i) {
        auto* target = static_cast<ReadTarget*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (std::shared_ptr<void> owner = target->readableOwner()) woken.emplace_back(target, std::move(owner));
      }
    }
    any = any || n > 0;
    // Without the lock: a target may remove itself (and end) in its wake; its owner keeps it until then.
    for (auto& [target, owner] : woken) target->wake(std::move(owner));
    woken.clear();
  }
  return any;
}

}  // namespace tolvane
