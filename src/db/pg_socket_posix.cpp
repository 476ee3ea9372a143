// PgSocket on POSIX: libpq's descriptor in an asio::posix::stream_descriptor, released, never closed.
#include "db/pg_socket.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace asio = boost::asio;
using boost::system::error_code;

// Lends libpq's descriptor to Asio for readiness waits and takes it back without closing it. The
// descriptor object is created empty with the PgSocket; watch fills it, the waits use it, and
// forget empties it again. A wait made while nothing is watched returns bad_descriptor at once.
struct PgSocket::Watch {
  explicit Watch(const asio::any_io_executor& ex) : desc(ex) {}
  asio::posix::stream_descriptor desc;
};

PgSocket::PgSocket(const asio::any_io_executor& ex) : watch_(std::make_shared<Watch>(ex)) {}

// Asio's descriptor closes what it still holds when destroyed, which would close libpq's socket,
// so it is released first.
PgSocket::~PgSocket() { forget(); }

error_code PgSocket::watch(int fd) {
  // Assigning to a descriptor that is already open fails, and a negative fd must also end the old
  // watch, so this precedes both.
  forget();
  error_code ec;
  if (fd < 0) return asio::error::bad_descriptor;
  watch_->desc.assign(fd, ec);
  return ec;
}

void PgSocket::forget() {
  if (watch_->desc.is_open()) (void)watch_->desc.release();
}

asio::awaitable<error_code> PgSocket::waitReadable() {
  asio::posix::stream_descriptor& desc = watch_->desc;
  if (!desc.is_open()) co_return asio::error::bad_descriptor;
  // as_tuple delivers the error as a value, so an aborted wait returns operation_aborted instead
  // of throwing.
  auto [ec] = co_await desc.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> PgSocket::waitWritable() {
  asio::posix::stream_descriptor& desc = watch_->desc;
  if (!desc.is_open()) co_return asio::error::bad_descriptor;
  auto [ec] = co_await desc.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

bool tlsReadPending(pg_conn* conn) {
  if (PQsslInUse(conn) == 0) return false;
  // libssl is loaded by libpq itself; looked up once, so the program need not link it.
  using PendingFn = int (*)(const void*);
  static const auto pending = reinterpret_cast<PendingFn>(dlsym(RTLD_DEFAULT, "SSL_pending"));
  void* ssl = PQsslStruct(conn, "OpenSSL");
  return pending != nullptr && ssl != nullptr && pending(ssl) > 0;
}

}  // namespace tolvane
