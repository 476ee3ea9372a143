// Connection operations: simple queries, notifications, notices and close, all on the strand.
#include "db/connection.h"

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "db/db_counters.h"
#include "db/identifier.h"
#include "db/strand_call.h"

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// Given when ctx ends during an operation; the text below is for a ctx that had ended before
// anything was sent or awaited.
constexpr std::string_view kTimeoutCanceled = "timeout: context canceled";
constexpr std::string_view kTimeoutAlreadyDone = "timeout: context already done: context canceled";

// libpq returns null for a field the result does not carry; that reads as empty here, since a
// std::string must not be built from null.
std::string field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? std::string(v) : std::string();
}

// The error of a failed result: the server's fields when it sent them, else libpq's own text.
DbError resultError(const PGresult* res) {
  // Errors that libpq raises itself carry no SQLSTATE, so an empty code tells them from the
  // server's.
  std::string code = field(res, PG_DIAG_SQLSTATE);
  if (code.empty()) return clientError(firstLine(PQresultErrorMessage(res)));
  return serverError({field(res, PG_DIAG_SEVERITY), code, field(res, PG_DIAG_MESSAGE_PRIMARY)},
                     field(res, PG_DIAG_SEVERITY_NONLOCALIZED));
}

// Expects the non-localized severity: the localized one follows the server's message language and
// would not match these words.
bool isFatalSeverity(std::string_view severity) { return severity == "FATAL" || severity == "PANIC"; }

ClientLevel noticeLevel(std::string_view severity) {
  if (severity == "WARNING") return ClientLevel::Warn;
  // The server numbers its debug severities, DEBUG1 to DEBUG5, so only the prefix is compared.
  if (severity.substr(0, 5) == "DEBUG") return ClientLevel::Debug;
  return ClientLevel::Info;  // NOTICE, INFO, LOG
}

}  // namespace

// The timer never expires by itself; a wait on it ends only by being cancelled, which is how
// wake() interrupts a wait.
Connection::WakeState::WakeState(const asio::any_io_executor& strand)
    : timer(strand, asio::steady_timer::time_point::max()) {}

// The socket and the wake state are built on strand_, so it has to be declared before them.
Connection::Connection(asio::any_io_executor ex, std::shared_ptr<const ClientLog> log)
    : strand_(asio::make_strand(ex)),
      log_(std::move(log)),
      socket_(strand_),
      wake_(std::make_shared<WakeState>(strand_)) {}

// Destruction closes at once: unlike close(), it neither flushes pending output nor logs.
Connection::~Connection() { finish(); }

// libpq calls this from inside its own parsing, so the connection must not be closed here. A fatal
// message is only recorded in fatal_, and the callers check that once libpq has returned. The
// result belongs to libpq and is not cleared.
void Connection::onNotice(void* arg, const PGresult* res) {
  auto* self = static_cast<Connection*>(arg);
  std::string severity = field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  ServerError e{field(res, PG_DIAG_SEVERITY), field(res, PG_DIAG_SQLSTATE), field(res, PG_DIAG_MESSAGE_PRIMARY)};
  if (e.message.empty()) e.message = firstLine(PQresultErrorMessage(res));
  // A FATAL outside a query (the backend was ended) comes here; it is the connection's end.
  if (isFatalSeverity(severity)) {
    // The first fatal message is kept, as the one closest to the cause.
    if (!self->fatal_) self->fatal_ = serverError(e, severity);
    return;
  }
  self->log_->log(noticeLevel(severity), e.message, {{"severity", e.severity}, {"code", e.code}}, self->pid_);
}

// Copies libpq's transaction state into an atomic, so that it can be read without touching conn_.
// Without a connection the state is unknown.
void Connection::noteTxStatus() {
  TxStatus s = TxStatus::unknown;
  if (conn_ != nullptr) {
    switch (PQtransactionStatus(conn_)) {
      case PQTRANS_IDLE: s = TxStatus::idle; break;
      case PQTRANS_ACTIVE: s = TxStatus::active; break;
      case PQTRANS_INTRANS: s = TxStatus::inTransaction; break;
      case PQTRANS_INERROR: s = TxStatus::inError; break;
      case PQTRANS_UNKNOWN: s = TxStatus::unknown; break;
    }
  }
  txStatus_.store(s, std::memory_order_release);
}

// Can be called repeatedly: conn_ is null after the first call. The socket is dealt with before
// PQfinish, because PQfinish closes the descriptor under it.
void Connection::finish() {
  socket_.forget();
  if (conn_ != nullptr) PQfinish(conn_);  // non-blocking: Terminate goes out only if the socket takes it at once
  conn_ = nullptr;
  closed_.store(true, std::memory_order_release);
  txStatus_.store(TxStatus::unknown, std::memory_order_release);
}

// Closes the connection and hands the error back for the caller to return. The first failure is
// remembered, so later calls on the closed connection report it through closedError(). Error texts
// from libpq must be copied before this, since finish() frees them with the connection.
DbError Connection::fail(DbError err) {
  finish();
  if (!failure_) failure_ = err;
  return err;
}

DbError Connection::closedError() const { return failure_ ? *failure_ : clientError("conn closed"); }

void Connection::drainNotifies() {
  // PQnotifies parses what libpq has buffered, so a FATAL reaches onNotice here too.
  // Read together, arrived together: one clock read (a few ns, beside the read it follows).
  const auto arrived = std::chrono::steady_clock::now();
  // A UTF8 session gets only valid UTF-8 from the server, which converts or refuses what it sends.
  const bool vouched = clientEncoding_ == "UTF8";
  // Each call removes one notification from libpq's list and returns null when none is left, so
  // the queue keeps the order of arrival.
  while (PGnotify* n = PQnotifies(conn_)) {
    Notification note;
    note.arrived = arrived;
    note.pid = static_cast<std::uint32_t>(n->be_pid);
    note.channel = n->relname;
    RepairedUtf8 text = vouched ? RepairedUtf8{n->extra, 0} : repairUtf8(n->extra);
    if (text.replaced > 0) {
      logDebug(
          "invalid UTF-8 in the payload of a notification on channel '%s' from process %d: %d sequences "
          "replaced by U+FFFD",
          note.channel, static_cast<std::int64_t>(note.pid), static_cast<std::int64_t>(text.replaced));
    }
    note.payload = std::make_shared<const std::string>(std::move(text.text));  // built once, shared from here on
    // Channel name and payload lie in the same allocation as n, so nothing may point into them
    // after this.
    PQfreemem(n);
    queue_.push_back(std::move(note));
    countNotificationReceived();
  }
}

// Reads what the socket holds without blocking and queues the notifications in it. On an error the
// connection is already closed when this returns, but notifications queued before the failure stay
// available.
DbResult<void> Connection::consumeInput() {
  if (PQconsumeInput(conn_) == 0) {
    // Bytes read before the failure may hold notifications or the server's FATAL message, which
    // explains the end better than libpq's text.
    drainNotifies();
    if (fatal_) return fail(*fatal_);
    return fail(clientError(firstLine(PQerrorMessage(conn_))));
  }
  drainNotifies();
  // A read that succeeded can still have brought the FATAL message that ends the session.
  if (fatal_) return fail(*fatal_);
  return {};
}

asio::awaitable<Connection::Wake> Connection::waitInput(const Context::Ptr& ctx, bool wakeable) {
  // Bytes already taken in by the TLS layer no longer make the socket readable, so waiting for it
  // could hang.
  if (tlsReadPending(conn_)) co_return Wake::input;
  // A wake posted while nobody waited cancelled nothing; the flag keeps it from being lost.
  if (wakeable && wake_->pending) co_return Wake::woken;
  // The first to finish cancels the others. The index tells which it was: 0 the socket, 1 ctx, 2 a
  // wake. as_tuple turns errors into values, so a cancelled timer counts as finished instead of
  // throwing.
  auto which = co_await (socket_.waitReadable() || ctx->asyncWait(asio::as_tuple(asio::use_awaitable)) ||
                         wake_->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 1) co_return Wake::canceled;
  if (which.index() == 2) co_return Wake::woken;
  error_code ec = std::get<0>(which);
  // A wait cancelled from outside (the caller raced this operation) counts as the end of ctx.
  if (ec == asio::error::operation_aborted) co_return Wake::canceled;
  co_return ec ? Wake::failed : Wake::input;
}

asio::awaitable<DbResult<void>> Connection::flushOutput(const Context::Ptr& ctx) {
  for (;;) {
    // PQflush gives 0 when everything is sent, 1 when bytes remain and -1 on failure.
    int f = PQflush(conn_);
    if (f == 0) co_return DbResult<void>();
    if (f < 0) co_return fail(clientError(firstLine(PQerrorMessage(conn_))));
    // The server may wait for us to read before it reads more: take input meanwhile.
    auto which = co_await (socket_.waitWritable() || socket_.waitReadable() ||
                           ctx->asyncWait(asio::as_tuple(asio::use_awaitable)));
    // Part of the message may already be sent, so the connection cannot be reused and is closed.
    if (which.index() == 2) co_return fail(clientError(std::string(kTimeoutCanceled)));
    if (which.index() == 1) {
      if (std::get<1>(which)) co_return fail(clientError("socket wait failed"));
      DbResult<void> r = consumeInput();
      if (!r) co_return r;
    }
  }
}

asio::awaitable<DbResult<std::string>> Connection::execute(Context::Ptr ctx, std::string sql) {
  co_return co_await runOn(strand_, doExecute(std::move(ctx), std::move(sql)));
}

// Lets the server read the quoted name and returns the column name it reports, which shows any
// truncation: a standard build cuts a 70-byte ASCII name to 63 bytes. The name is a view read when
// the coroutine starts, so it must live until then.
asio::awaitable<DbResult<std::string>> Connection::readIdentifier(Context::Ptr ctx, std::string_view name) {
  std::string column;
  DbResult<std::string> r =
      co_await runOn(strand_, doExecute(std::move(ctx), "SELECT 1 AS " + quoteIdentifier(name), &column));
  if (!r) co_return r.error();
  co_return column;
}

// Refusals in the first three checks leave the connection as it was and are not logged. On the
// strand nothing can run between the busy check and setting the flag, so two operations cannot
// both get through.
asio::awaitable<DbResult<std::string>> Connection::doExecute(Context::Ptr ctx, std::string sql,
                                                             std::string* firstColumn) {
  if (conn_ == nullptr) co_return closedError();
  if (busy()) co_return clientError("conn busy");
  if (ctx->done()) co_return clientError(std::string(kTimeoutAlreadyDone));
  busy_.store(true, std::memory_order_release);
  auto start = Clock::now();
  DbResult<std::string> r = co_await runQuery(ctx, sql, firstColumn);
  busy_.store(false, std::memory_order_release);
  // Comes after runQuery because the query may have opened or ended a transaction, or closed the
  // connection.
  noteTxStatus();
  std::string elapsed = formatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
  if (r) {
    log_->log(ClientLevel::Info, "Exec", {{"sql", sql}, {"args", "[]"}, {"time", elapsed}, {"commandTag", *r}}, pid_);
  } else {
    log_->log(ClientLevel::Error, "Exec", {{"sql", sql}, {"args", "[]"}, {"err", r.errorText()}, {"time", elapsed}},
              pid_);
  }
  co_return r;
}

// Sends the text as a simple query and reads results until libpq has no more. With several
// statements the tag is that of the last result, while the first error wins over any tag.
asio::awaitable<DbResult<std::string>> Connection::runQuery(const Context::Ptr& ctx, const std::string& sql,
                                                            std::string* firstColumn) {
  if (PQsendQuery(conn_, sql.c_str()) == 0) {
    DbError e = clientError(firstLine(PQerrorMessage(conn_)));
    // A refused send on a live connection is reported without closing it.
    if (PQstatus(conn_) == CONNECTION_BAD) co_return fail(e);
    co_return e;
  }
  DbResult<void> flushed = co_await flushOutput(ctx);
  if (!flushed) co_return flushed.error();
  std::string tag;
  std::optional<DbError> err;
  for (;;) {
    // PQgetResult would block the thread while a result is incomplete, so input is awaited first.
    // A wake ending the wait early does no harm: reading with nothing there succeeds and the loop
    // goes on.
    while (PQisBusy(conn_) != 0) {
      Wake w = co_await waitInput(ctx);
      // The answer to the query is still on its way and would be taken for that of the next one,
      // so the connection is closed.
      if (w == Wake::canceled) co_return fail(clientError(std::string(kTimeoutCanceled)));
      if (w == Wake::failed) co_return fail(clientError("socket wait failed"));
      DbResult<void> r = consumeInput();
      if (!r) co_return r.error();
    }
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
        if (firstColumn != nullptr && PQnfields(res) > 0) *firstColumn = PQfname(res, 0);
        tag = PQcmdStatus(res);
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: tag = PQcmdStatus(res); break;
      case PGRES_FATAL_ERROR: {
        DbError e = resultError(res);
        bool ended = isFatalSeverity(e.severity);
        // An ordinary error does not end the loop: the remaining results must be read before libpq
        // accepts another query.
        if (!err) err = std::move(e);
        if (ended) {
          PQclear(res);
          co_return fail(*err);
        }
        break;
      }
      default:
        // COPY and the like cannot be driven from here; the session's state is then unknown.
        PQclear(res);
        co_return fail(clientError("unexpected result of a simple query"));
    }
    PQclear(res);
  }
  // The last parsing step may have left notifications or a FATAL message that no consumeInput()
  // call has seen.
  drainNotifies();
  if (fatal_) co_return fail(*fatal_);
  if (PQstatus(conn_) == CONNECTION_BAD) co_return fail(err ? *err : clientError(firstLine(PQerrorMessage(conn_))));
  // The statement failed but the session lives on, so the connection stays open.
  if (err) co_return *err;
  co_return tag;
}

asio::awaitable<DbResult<Notification>> Connection::waitForNotification(Context::Ptr ctx) {
  DbResult<std::optional<Notification>> r = co_await runOn(strand_, doWait(std::move(ctx), false));
  if (!r) co_return r.error();
  co_return std::move(**r);  // never empty: only a wakeable wait ends without a notification
}

asio::awaitable<DbResult<std::optional<Notification>>> Connection::waitForNotificationOrWake(Context::Ptr ctx) {
  co_return co_await runOn(strand_, doWait(std::move(ctx), true));
}

// The handler holds its own share of the wake state, so it stays valid if the connection is
// destroyed before it runs. Several wakes before the next wakeable wait count as one, since they
// set the same flag.
void Connection::wake() {
  asio::post(strand_, [w = wake_] {
    w->pending = true;
    w->timer.cancel();
  });
}

asio::awaitable<DbResult<std::optional<Notification>>> Connection::doWait(Context::Ptr ctx, bool wakeable) {
  // Notifications already queued are handed out first, even when the connection has closed or ctx
  // has ended.
  if (std::optional<Notification> n = takeReceived()) co_return n;
  if (conn_ == nullptr) co_return closedError();
  if (busy()) co_return clientError("conn busy");
  if (ctx->done()) co_return clientError(std::string(kTimeoutAlreadyDone));
  busy_.store(true, std::memory_order_release);
  // Clears the busy flag on every way out, including an exception or the destruction of a
  // suspended coroutine.
  struct Idle {
    std::atomic<bool>& flag;
    ~Idle() { flag.store(false, std::memory_order_release); }
  } idle{busy_};
  // An earlier read may have left notifications in libpq's buffer, for which the socket would not
  // become readable again.
  drainNotifies();
  while (queue_.empty()) {
    Wake w = co_await waitInput(ctx, wakeable);
    if (w == Wake::woken) {
      if (!wakeable) continue;  // a wait that takes no wakes waits on; the wake stays pending
      wake_->pending = false;
      co_return std::optional<Notification>();
    }
    // Unlike a cancelled query, a cancelled wait leaves no answer outstanding, so the connection
    // stays open.
    if (w == Wake::canceled) co_return clientError(std::string(kTimeoutCanceled));
    if (w == Wake::failed) co_return fail(clientError("socket wait failed"));
    DbResult<void> r = consumeInput();
    // Notifications that came with the failing read go first: with two queued, this call and the
    // next return them, and the one after reports the failure.
    if (!r && queue_.empty()) co_return r.error();
    if (!r) break;
  }
  co_return takeReceived();
}

std::optional<Notification> Connection::takeReceived() {
  if (queue_.empty()) return std::nullopt;
  Notification n = std::move(queue_.front());
  queue_.pop_front();
  return n;
}

asio::awaitable<void> Connection::close() { co_await runOn(strand_, doClose()); }

asio::awaitable<void> Connection::doClose() {
  // Closing twice does nothing more, and the log line is written only once.
  if (conn_ == nullptr) co_return;
  // Usually nothing is pending; otherwise give the server its bytes, for a bounded time.
  asio::steady_timer limit(strand_, kCloseTimeout);
  while (PQflush(conn_) == 1) {
    auto which = co_await (socket_.waitWritable() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1 || std::get<0>(which)) break;
  }
  finish();
  log_->log(ClientLevel::Info, "closed connection", {}, pid_);
}

}  // namespace tolvane
