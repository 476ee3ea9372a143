// Connection: one PostgreSQL connection on libpq in non-blocking mode, its socket watched by Asio.
//
// Every use of the PGconn happens on the connection's own strand: the operations hop onto
// it, so callers may run on any executor, and no thread ever blocks on libpq. One task uses
// a connection at a time (the pool hands it to exactly one); the accessors read atomics
// and may be called from any thread between operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/context.h"
#include "core/result.h"
#include "db/client_log.h"
#include "db/conn_params.h"
#include "db/conn_settings.h"
#include "db/notification.h"
#include "db/pg_error.h"
#include "db/pg_socket.h"
#include "db/server_encoding.h"

struct pg_conn;
struct pg_result;

namespace tolvane {

enum class TxStatus { idle, active, inTransaction, inError, unknown };

class Connection {
 public:
  using Ptr = std::unique_ptr<Connection>;
  using Clock = std::chrono::steady_clock;

  // No answer within this time (when the settings give no connect_timeout) fails an opening.
  static constexpr std::chrono::seconds kDefaultConnectTimeout{120};
  // The longest close() waits to hand the server its last bytes.
  static constexpr std::chrono::seconds kCloseTimeout{15};

  // Opens a connection: each host in order, with its TLS variants and each address it
  // resolves to, until one succeeds, a refused login ends the search, or the time-out
  // (connect_timeout, else 120 s, over all attempts) passes. The error is the last attempt's.
  static boost::asio::awaitable<Result<Ptr>> open(boost::asio::any_io_executor ex, ConnSettings settings,
                                                  std::shared_ptr<const ClientLog> log);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends sql as one simple query and reads up to the server's ready signal; returns the
  // command tag of the last statement, or the first error the server sent (with its severity
  // and SQLSTATE). Notifications that arrive meanwhile are queued.
  // The end of ctx interrupts the wait and closes the connection (its reply is unknown).
  boost::asio::awaitable<DbResult<std::string>> execute(Context::Ptr ctx, std::string sql);

  // The oldest queued notification at once, even when ctx has ended; otherwise waits for one.
  // The end of ctx leaves the connection open and usable ("timeout: context canceled").
  // A failure or a FATAL from the server closes the connection and is returned.
  boost::asio::awaitable<DbResult<Notification>> waitForNotification(Context::Ptr ctx);
  // The oldest notification already received, without waiting or reading; on the
  // connection's strand only (a task that runs there, see executor()).
  std::optional<Notification> takeReceived();

  // As waitForNotification, but a wake() also ends the wait, with no notification and the
  // connection open and usable: how another task gets the connection's owner, blocked in the
  // wait, to run statements on it (then wait again). A wake that finds no such wait in progress
  // is kept for the next one; a notification already received goes before it.
  boost::asio::awaitable<DbResult<std::optional<Notification>>> waitForNotificationOrWake(Context::Ptr ctx);
  // Thread-safe; may be called while the connection object exists (the handler it posts does
  // not need it to).
  void wake();

  // How the server reads `name` as one quoted identifier, as LISTEN reads it (converted from the
  // connection's encoding, NUL bytes dropped, cut to the identifier length in the database's
  // encoding), in the form the connection gives it back: the form a notification's channel takes.
  // A name the server cannot read (bytes invalid in the encoding, a character it lacks) is the
  // server's error, SQLSTATE class 22.
  boost::asio::awaitable<DbResult<std::string>> readIdentifier(Context::Ptr ctx, std::string_view name);

  // Closes the connection, waiting at most kCloseTimeout for pending output; logs
  // "closed connection" when it was open.
  boost::asio::awaitable<void> close();

  // The strand every use of the connection runs on. A task that runs there itself saves the
  // hop to it and back that each operation takes from elsewhere.
  const boost::asio::strand<boost::asio::any_io_executor>& executor() const { return strand_; }

  // The encodings the server reported when the connection opened (PostgreSQL's names, such as
  // "UTF8", "LATIN1", "SQL_ASCII"); fixed from then on.
  const std::string& serverEncoding() const { return serverEncoding_; }
  const std::string& clientEncoding() const { return clientEncoding_; }
  std::uint32_t backendPid() const { return pid_; }
  TxStatus transactionStatus() const { return txStatus_.load(std::memory_order_acquire); }
  bool busy() const { return busy_.load(std::memory_order_acquire); }
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  Clock::time_point createdAt() const { return createdAt_; }
  Clock::duration age() const { return Clock::now() - createdAt_; }

 private:
  // One try of one address: what PQconnectPoll ended with.
  struct AttemptOutcome {
    bool ok = false;
    bool endsSearch = false;
    bool timedOut = false;
    std::string reason;
    std::string detail;
  };
  enum class Wake { input, canceled, failed, woken };
  // The wake of waitForNotificationOrWake, shared with the handlers wake() posts.
  struct WakeState {
    explicit WakeState(const boost::asio::any_io_executor& strand);
    boost::asio::steady_timer timer;  // never expires: a wake cancels the wait on it
    bool pending = false;
  };

  Connection(boost::asio::any_io_executor ex, std::shared_ptr<const ClientLog> log);

  // connection_open.cpp
  boost::asio::awaitable<Result<void>> connect(const ConnSettings& settings);
  boost::asio::awaitable<AttemptOutcome> attempt(ConnParams params, boost::asio::steady_timer& deadline);
  boost::asio::awaitable<Result<std::vector<std::string>>> resolve(const HostPort& host,
                                                                   boost::asio::steady_timer& deadline);
  // After a successful attempt: notes the encodings, and in a SQL_ASCII database (unless the
  // settings name a client encoding) sets the connection to it (see keepsServerEncoding).
  boost::asio::awaitable<Result<void>> settleEncoding(const ConnSettings& settings,
                                                      boost::asio::steady_timer& deadline);

  // connection.cpp, all on the strand
  // firstColumn, when given, receives the name of the last row set's first column.
  boost::asio::awaitable<DbResult<std::string>> doExecute(Context::Ptr ctx, std::string sql,
                                                          std::string* firstColumn = nullptr);
  boost::asio::awaitable<DbResult<std::string>> runQuery(const Context::Ptr& ctx, const std::string& sql,
                                                         std::string* firstColumn = nullptr);
  boost::asio::awaitable<DbResult<std::optional<Notification>>> doWait(Context::Ptr ctx, bool wakeable);
  boost::asio::awaitable<void> doClose();
  // A wake ends the wait whether or not it is wakeable (it then checks no pending wake).
  boost::asio::awaitable<Wake> waitInput(const Context::Ptr& ctx, bool wakeable = false);
  boost::asio::awaitable<DbResult<void>> flushOutput(const Context::Ptr& ctx);
  // Reads what the socket holds and moves every parsed notification into the queue.
  DbResult<void> consumeInput();
  // Each payload is made valid UTF-8 here, once (it becomes a WebSocket text frame), unless the
  // session's encoding is UTF8: a database that cannot vouch for its bytes (SQL_ASCII), or a
  // session in another encoding, may hand over any.
  void drainNotifies();
  // Hands the socket back to libpq and frees the connection, which counts as closed from then on.
  void finish();
  // Closes the connection after a failure; later calls report err.
  DbError fail(DbError err);
  DbError closedError() const;
  void noteTxStatus();
  static void onNotice(void* arg, const pg_result* res);

  // Its users (the channel listener, the pool's health check and close) come from several
  // threads, and the executor it is given may be run by several (the tests'): the strand keeps
  // libpq's connection on one handler at a time. Over the process's single-threaded first loop
  // it costs what a post does.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<const ClientLog> log_;
  PgSocket socket_;
  pg_conn* conn_ = nullptr;
  std::deque<Notification> queue_;  // FIFO of notifications not returned yet
  const std::shared_ptr<WakeState> wake_;
  std::optional<DbError> failure_;  // why the connection closed itself
  std::optional<DbError> fatal_;    // a FATAL that reached the notice receiver
  std::uint32_t pid_ = 0;
  std::string serverEncoding_;
  std::string clientEncoding_;
  Clock::time_point createdAt_ = Clock::now();
  std::atomic<bool> busy_{false};
  std::atomic<bool> closed_{true};
  std::atomic<TxStatus> txStatus_{TxStatus::unknown};
};

}  // namespace tolvane
