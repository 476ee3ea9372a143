// PgSocket on POSIX: libpq's descriptor in an asio::posix::stream_descriptor, released, never closed.
#include "db/pg_socket.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane {

namespace asio = boost::asio;
using boost::system::error_code;

error_code PgSocket::watch(int fd) {
  forget();
  error_code ec;
  if (fd < 0) return asio::error::bad_descriptor;
  desc_.assign(fd, ec);
  return ec;
}

void PgSocket::forget() {
  if (desc_.is_open()) (void)desc_.release();
}

asio::awaitable<error_code> PgSocket::waitReadable() {
  if (!desc_.is_open()) co_return asio::error::bad_descriptor;
  auto [ec] = co_await desc_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> PgSocket::waitWritable() {
  if (!desc_.is_open()) co_return asio::error::bad_descriptor;
  auto [ec] = co_await desc_.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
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
