// PgSocket: watches a socket that libpq owns with Asio, without ever closing it.
//
// libpq opens, replaces and closes its socket itself; this class only registers the
// descriptor with the event loop and hands it back (never closes it), so a wait never
// survives the descriptor it was made for. Runs on the executor it was made with (the
// connection's strand). How a socket is watched is the platform's (pg_socket_posix.cpp,
// pg_socket_windows.cpp).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

struct pg_conn;

namespace tolvane {

class PgSocket {
 public:
  explicit PgSocket(const boost::asio::any_io_executor& ex);
  ~PgSocket();
  PgSocket(const PgSocket&) = delete;
  PgSocket& operator=(const PgSocket&) = delete;

  // Starts watching fd, dropping any earlier registration first.
  boost::system::error_code watch(int fd);
  // Stops watching; pending waits end with operation_aborted. The descriptor stays open.
  void forget();

  // Completes when the socket can be read (or written); an error when it is not watched.
  boost::asio::awaitable<boost::system::error_code> waitReadable();
  boost::asio::awaitable<boost::system::error_code> waitWritable();

 private:
  struct Watch;  // the platform's registration of the socket
  std::shared_ptr<Watch> watch_;
};

// True when TLS has decrypted bytes buffered that libpq has not read yet: the socket may
// then stay quiet although input is waiting, so the caller must read before it waits.
bool tlsReadPending(pg_conn* conn);

}  // namespace tolvane
