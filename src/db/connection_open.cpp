// Opening a Connection: resolving each host, then PQconnectPoll driven by socket readiness.
#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/one_shot_event.h"
#include "db/connection.h"
#include "db/strand_call.h"

namespace tolvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// The short reason of a failed attempt from the phase in which PQconnectPoll gave up.
std::string_view phaseReason(ConnStatusType phase) {
  // The phase is the status attempt() read before its last poll. CONNECTION_BAD therefore means
  // that PQconnectStartParams itself had already failed; phases past the TLS handshake's start
  // fall to the default.
  switch (phase) {
    case CONNECTION_NEEDED:
    case CONNECTION_STARTED:
    case CONNECTION_BAD: return "dial error";
    case CONNECTION_SSL_STARTUP: return "tls error";
    default: return "server error";
  }
}

// as_tuple hands the error back as a value. When the other side of an || finishes first, this wait
// ends with a cancellation instead of an exception, and the timer keeps its expiry for the next
// wait.
asio::awaitable<error_code> waitDeadline(asio::steady_timer& deadline) {
  auto [ec] = co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The outcome of a name lookup, filled by a task of its own: getaddrinfo cannot be
// interrupted, so the opening stops waiting for it at the deadline instead.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& strand) : done(strand) {}
  OneShotEvent done;
  error_code ec;
  std::vector<std::string> addresses;
};

}  // namespace

asio::awaitable<Result<Connection::Ptr>> Connection::open(asio::any_io_executor ex, ConnSettings settings,
                                                          std::shared_ptr<const ClientLog> log) {
  // Plain new, because the private constructor is out of reach for make_unique.
  Ptr conn(new Connection(ex, log));
  std::string firstHost = settings.hosts.empty() ? std::string() : settings.hosts.front().host;
  log->log(ClientLevel::Info, "Dialing PostgreSQL server", {{"host", firstHost}});
  Result<void> r = co_await runOn(conn->strand_, conn->connect(settings));
  if (!r) {
    log->log(ClientLevel::Error, "connect failed", {{"err", r.errorText()}});
    co_return r.error();
  }
  co_return std::move(conn);
}

asio::awaitable<Result<void>> Connection::connect(const ConnSettings& settings) {
  auto timeout = settings.connectTimeout > std::chrono::seconds(0) ? settings.connectTimeout : kDefaultConnectTimeout;
  // One timer serves every lookup, attempt and the encoding step, so time spent on one host is
  // lost to the next: with a 10 s limit, 7 s on the first address leaves 3 s for the rest.
  asio::steady_timer deadline(strand_, timeout);
  auto failure = [&](std::string_view host, std::string_view reason, std::string_view detail) {
    return makeError(connectErrorText(host, settings.user, settings.database, reason, detail));
  };
  if (settings.hosts.empty()) co_return failure("", "dial error", "no host to connect to");
  auto timedOut = [&](std::string_view host) {
    return failure(host, "timeout", formatMessage("the opening took longer than %d s", timeout.count()));
  };

  // One lookup per host, shared by its TLS variants and passes.
  std::vector<std::optional<Result<std::vector<std::string>>>> lookups(settings.hosts.size());
  // Returned as it stands only if the loops below never replace it, for example when there are no
  // plans.
  Error last = failure(settings.hosts.front().host, "dial error", "no attempt was made");
  for (const AttemptPlan& plan : planAttempts(settings)) {
    const HostPort& host = settings.hosts[plan.hostIndex];
    auto& lookup = lookups[plan.hostIndex];
    // A failed lookup is kept too, so later plans for that host skip it without asking the
    // resolver again.
    if (!lookup) lookup.emplace(co_await resolve(host, deadline));
    if (!lookup->ok()) {
      // resolve() returns the same kind of error for a failed lookup and for a passed deadline;
      // the timer's expiry tells them apart, and only the deadline ends the search here.
      if (deadline.expiry() <= asio::steady_timer::clock_type::now()) co_return timedOut(host.host);
      last = failure(host.host, "hostname resolving error", lookup->errorText());
      continue;
    }
    for (const std::string& address : lookup->value()) {
      AttemptOutcome out = co_await attempt(connParams(settings, host, address, plan), deadline);
      if (out.ok) {
        // The login has succeeded by now, so a failure to settle the encoding ends the opening; no
        // other address is tried.
        Result<void> settled = co_await settleEncoding(settings, deadline);
        if (settled) co_return settled;
        co_return failure(host.host, "server error", settled.errorText());
      }
      if (out.timedOut) co_return timedOut(host.host);
      last = failure(host.host, out.reason, out.detail);
      if (out.endsSearch) co_return last;
    }
  }
  co_return last;
}

asio::awaitable<Result<void>> Connection::settleEncoding(const ConnSettings& settings, asio::steady_timer& deadline) {
  auto parameter = [this](const char* name) {
    // PQparameterStatus returns null for a parameter the server has not reported, which is stored
    // as an empty string.
    const char* value = PQparameterStatus(conn_, name);
    return value ? std::string(value) : std::string();
  };
  serverEncoding_ = parameter("server_encoding");
  clientEncoding_ = parameter("client_encoding");
  if (!keepsServerEncoding(serverEncoding_) || namesClientEncoding(settings)) co_return Result<void>();
  // Bounded by the opening's deadline, as the rest of it.
  Context::Ptr ctx = Context::withCancel(Context::background());
  // The handler holds its own reference to ctx, so it may run after this coroutine has gone on.
  // Expiry cancels ctx, which interrupts the query; cancelling the timer arrives with an error and
  // leaves ctx alone.
  deadline.async_wait([ctx](error_code ec) {
    if (!ec) ctx->cancel();
  });
  DbResult<std::string> set = co_await runQuery(ctx, "SET client_encoding TO 'SQL_ASCII'");
  deadline.cancel();
  if (!set) {
    // attempt() has already stored the connection in conn_, so it is released here before the
    // error goes up.
    finish();
    co_return makeError(set.errorText());
  }
  // Read again because the SET changes the value the server reports.
  clientEncoding_ = parameter("client_encoding");
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<std::string>>> Connection::resolve(const HostPort& host,
                                                                      asio::steady_timer& deadline) {
  // A socket directory or an address needs no lookup; libpq gets it as it stands.
  if (isUnixSocketHost(host.host)) co_return std::vector<std::string>{std::string()};
  error_code ec;
  asio::ip::make_address(host.host, ec);
  if (!ec) co_return std::vector<std::string>{host.host};

  // Shared with the detached task, which may still write its result after this function has
  // returned at the deadline.
  auto lookup = std::make_shared<Lookup>(strand_);
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand_);
  asio::co_spawn(
      strand_,
      [lookup, resolver, name = host.host, port = std::to_string(host.port)]() -> asio::awaitable<void> {
        auto [err, results] = co_await resolver->async_resolve(name, port, asio::as_tuple(asio::use_awaitable));
        lookup->ec = err;
        // After an error the results are empty and nothing is added. Repeated addresses are
        // dropped with the resolver's order kept: A, B, A becomes A, B.
        for (const auto& entry : results) {
          std::string a = entry.endpoint().address().to_string();
          if (std::find(lookup->addresses.begin(), lookup->addresses.end(), a) == lookup->addresses.end()) {
            lookup->addresses.push_back(std::move(a));
          }
        }
        // Set last, so that the waiter finds the error code and the addresses complete.
        lookup->done.set();
      },
      asio::detached);
  // Index 0 is the finished lookup, index 1 the deadline.
  auto which = co_await (lookup->done.wait() || waitDeadline(deadline));
  if (which.index() == 1) {
    resolver->cancel();
    co_return makeError("no answer before the deadline");
  }
  if (lookup->ec) co_return makeError(formatMessage("lookup %s: %s", host.host, lookup->ec.message()));
  if (lookup->addresses.empty()) co_return makeError(formatMessage("lookup %s: no addresses", host.host));
  co_return std::move(lookup->addresses);
}

asio::awaitable<Connection::AttemptOutcome> Connection::attempt(ConnParams params, asio::steady_timer& deadline) {
  AttemptOutcome out;
  // The final 0 turns off dbname expansion, so a database name that looks like a connection string
  // is taken literally.
  PGconn* c = PQconnectStartParams(params.keywords(), params.values(), 0);
  if (c == nullptr) {
    out.reason = "dial error";
    out.detail = "out of memory";
    co_return out;
  }
  // Verbose messages carry the SQLSTATE of a refused connection.
  PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
  PQsetNoticeReceiver(c, &Connection::onNotice, this);
  ConnStatusType phase = PQstatus(c);
  // libpq asks callers to act, before the first PQconnectPoll, as if it had returned
  // PGRES_POLLING_WRITING.
  PostgresPollingStatusType st = phase == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    // libpq may replace its socket under the same number while it connects: register anew each time.
    error_code ec = socket_.watch(PQsocket(c));
    if (ec) {
      out.reason = phaseReason(phase);
      out.detail = ec.message();
      break;
    }
    auto ready = st == PGRES_POLLING_READING ? socket_.waitReadable() : socket_.waitWritable();
    auto which = co_await (std::move(ready) || waitDeadline(deadline));
    // Dropped before the poll below, which may close or replace the descriptor.
    socket_.forget();
    if (which.index() == 1) {
      // st still says reading or writing here, so both branches after the loop are passed over and
      // only the cleanup runs.
      out.timedOut = true;
      break;
    }
    // Read before polling: a failed poll leaves the status at CONNECTION_BAD, which would hide how
    // far the attempt had come.
    phase = PQstatus(c);
    st = PQconnectPoll(c);
  }
  if (st == PGRES_POLLING_OK && PQstatus(c) == CONNECTION_OK) {
    // The loop forgot the socket before its last poll, so it is registered again for the life of
    // the connection.
    error_code ec = socket_.watch(PQsocket(c));
    if (!ec) {
      // From here the member owns the PGconn; the early return below skips the PQfinish that ends
      // every other path.
      conn_ = c;
      PQsetnonblocking(conn_, 1);
      pid_ = static_cast<std::uint32_t>(PQbackendPID(conn_));
      createdAt_ = Clock::now();
      // Stored after conn_ and pid_, with release order, so a thread that sees the connection open
      // through isClosed() also sees those fields.
      closed_.store(false, std::memory_order_release);
      noteTxStatus();
      out.ok = true;
      co_return out;
    }
    out.reason = "dial error";
    out.detail = ec.message();
  } else if (st == PGRES_POLLING_FAILED) {
    // Copied because the text belongs to the PGconn, which is freed below.
    std::string msg = PQerrorMessage(c);
    // A message with a server error in it names its own cause, and its code decides whether
    // further addresses are tried; otherwise the phase supplies the reason.
    if (auto se = findServerError(msg)) {
      out.reason = "server error";
      out.detail = formatServerError(*se);
      out.endsSearch = endsConnectSearch(se->code);
    } else {
      out.reason = phaseReason(phase);
      out.detail = firstLine(msg);
    }
  }
  // The notice receiver may have noted a FATAL during this attempt; left in place, it would be
  // carried into the next one.
  fatal_.reset();
  PQfinish(c);
  co_return out;
}

}  // namespace tolvane
