// PgSocket on Windows: libpq's socket watched through a WSAEventSelect event, never closed here.
//
// Asio's Windows sockets live on an I/O completion port, and a socket once tied to a port stays
// tied to it: libpq's socket cannot be handed in and back for each wait. Instead the socket's
// network events set an event object, a thread-pool wait on that object posts a wake-up to the
// connection's strand, and each wait asks select() (with no time-out) whether the socket is ready.
// Only the wake-up resets the event, and every waiter looks again after it, so a change between a
// look and the next wait is never lost.
#include <windows.h>
#include <winsock2.h>

#include <openssl/ssl.h>

#include <libpq-fe.h>

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pg_socket.h"

namespace tolvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code lastSocketError() { return error_code(WSAGetLastError(), asio::error::get_system_category()); }

// Whether the socket is readable (or writable; a failed connect counts as ready, so that libpq
// sees the failure), without waiting.
error_code probe(SOCKET s, bool write, bool& ready) {
  fd_set wanted;
  fd_set failed;
  FD_ZERO(&wanted);
  FD_ZERO(&failed);
  FD_SET(s, &wanted);
  FD_SET(s, &failed);
  timeval now{0, 0};
  int n = ::select(0, write ? nullptr : &wanted, write ? &wanted : nullptr, &failed, &now);
  if (n == SOCKET_ERROR) return lastSocketError();
  ready = n > 0;
  return {};
}

}  // namespace

struct PgSocket::Watch : std::enable_shared_from_this<PgSocket::Watch> {
  explicit Watch(const asio::any_io_executor& ex) : executor(ex), event(WSACreateEvent()) {}
  ~Watch() {
    disarm();
    if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
  }

  // A waiter's timer, which a wake-up cancels, and whether that wake-up (not an outside cancel) ended it.
  struct Waiter {
    asio::steady_timer* timer;
    bool woken = false;
  };

  // The thread-pool wait on the event, armed while anyone waits.
  void arm() {
    if (registration != nullptr) return;
    if (!RegisterWaitForSingleObject(&registration, event, &Watch::signalled, this, INFINITE,
                                     WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
      registration = nullptr;
    }
  }

  // Removes the thread-pool wait; returns once its callback (which only posts) cannot run any more.
  void disarm() {
    if (registration == nullptr) return;
    UnregisterWaitEx(registration, INVALID_HANDLE_VALUE);
    registration = nullptr;
  }

  static void CALLBACK signalled(void* self, BOOLEAN) {
    std::shared_ptr<Watch> watch = static_cast<Watch*>(self)->weak_from_this().lock();
    if (!watch) return;
    asio::post(watch->executor, [watch] { watch->wake(); });
  }

  // On the strand: the event fired. Reset it, and let every waiter look again.
  void wake() {
    if (registration != nullptr) {
      UnregisterWait(registration);  // it ran once and is done; this frees it without waiting
      registration = nullptr;
    }
    if (socket != INVALID_SOCKET) {
      WSANETWORKEVENTS seen;
      WSAEnumNetworkEvents(socket, event, &seen);
    } else {
      WSAResetEvent(event);
    }
    for (Waiter* w : waiters) {
      w->woken = true;
      w->timer->cancel();
    }
  }

  // Ends every pending wait with operation_aborted.
  void abortWaits() {
    for (Waiter* w : waiters) w->timer->cancel();
  }

  asio::awaitable<error_code> waitFor(bool write) {
    std::shared_ptr<Watch> keep = shared_from_this();
    for (;;) {
      if (socket == INVALID_SOCKET) co_return asio::error::bad_descriptor;
      bool ready = false;
      if (error_code ec = probe(socket, write, ready); ec || ready) co_return ec;
      arm();
      if (registration == nullptr)
        co_return error_code(static_cast<int>(GetLastError()), asio::error::get_system_category());
      asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
      Waiter me{&timer};
      waiters.push_back(&me);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
      if (!me.woken) co_return asio::error::operation_aborted;
    }
  }

  asio::any_io_executor executor;
  WSAEVENT event;
  SOCKET socket = INVALID_SOCKET;
  HANDLE registration = nullptr;
  std::vector<Waiter*> waiters;
};

PgSocket::PgSocket(const asio::any_io_executor& ex) : watch_(std::make_shared<Watch>(ex)) {}

PgSocket::~PgSocket() { forget(); }

error_code PgSocket::watch(int fd) {
  forget();
  if (fd < 0) return asio::error::bad_descriptor;
  if (watch_->event == WSA_INVALID_EVENT) return lastSocketError();
  auto s = static_cast<SOCKET>(fd);
  if (WSAEventSelect(s, watch_->event, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE | FD_OOB) == SOCKET_ERROR) {
    return lastSocketError();
  }
  watch_->socket = s;
  return {};
}

void PgSocket::forget() {
  Watch& w = *watch_;
  if (w.socket == INVALID_SOCKET) return;
  WSAEventSelect(w.socket, nullptr, 0);  // libpq's socket stays as it was: open and non-blocking
  w.socket = INVALID_SOCKET;
  w.disarm();
  WSAResetEvent(w.event);
  w.abortWaits();
}

asio::awaitable<error_code> PgSocket::waitReadable() { return watch_->waitFor(false); }

asio::awaitable<error_code> PgSocket::waitWritable() { return watch_->waitFor(true); }

bool tlsReadPending(pg_conn* conn) {
  if (PQsslInUse(conn) == 0) return false;
  // OpenSSL is linked into the program with libpq, so its own SSL_pending answers directly.
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

}  // namespace tolvane
