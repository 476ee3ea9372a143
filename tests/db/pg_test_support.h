// Helpers of the database tests: the server from PGHOST/PGPORT, a blocking admin session,
// coroutines run to completion on a small thread pool, waits for a condition, standard error
// read back, and what a session listens to.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context.h"
#include "core/log.h"
#include "db/client_log.h"
#include "db/conn_settings.h"
#include "db/connection.h"

namespace tolvane::testing {

namespace asio = boost::asio;

inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// The test server: PGHOST/PGPORT/PGUSER/PGDATABASE as scripts/test exports them; PGSSLMODE
// (default disable) runs the same tests over TLS against a server that has it.
inline ConnSettings serverSettings() {
  ConnSettings s;
  s.hosts = {{envOr("PGHOST", "127.0.0.1"), static_cast<std::uint16_t>(std::stoi(envOr("PGPORT", "5432")))}};
  s.user = envOr("PGUSER", "postgres");
  s.database = envOr("PGDATABASE", "postgres");
  s.sslmode = envOr("PGSSLMODE", "disable");
  return s;
}

// The client logger a pool gets at the process's default level, which writes nothing.
inline std::shared_ptr<const ClientLog> silentClientLog() {
  return std::make_shared<const ClientLog>(dbClientLogger(), clientThreshold(Level::Info));
}

inline bool serverConfigured() { return std::getenv("PGHOST") != nullptr && std::getenv("PGPORT") != nullptr; }

#define REQUIRE_SERVER() \
  if (!::tolvane::testing::serverConfigured()) GTEST_SKIP() << "PGHOST/PGPORT not set; scripts/test exports them"

// A plain blocking libpq session for setting up and checking from the side: a real client.
class Admin {
 public:
  Admin() {
    ConnSettings s = serverSettings();
    std::string port = std::to_string(s.hosts[0].port);
    const char* keys[] = {"host", "port", "user", "dbname", "sslmode", nullptr};
    const char* values[] = {s.hosts[0].host.c_str(), port.c_str(), s.user.c_str(),
                            s.database.c_str(),      "disable",    nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "admin connection: " << PQerrorMessage(conn_);
  }
  ~Admin() { PQfinish(conn_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // The first column of the first row, or "" (a failure is a test failure).
  std::string query(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string out;
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
    PQclear(r);
    return out;
  }
  int backendPid() const { return PQbackendPID(conn_); }

  // Makes the database `name` in `encoding` with C collation unless it exists. Test processes run at
  // once and may ask for the same database: an advisory lock makes the check and the creation one step.
  void ensureDatabase(const std::string& name, const std::string& encoding) {
    query("SELECT pg_advisory_lock(hashtext('" + name + "'))");
    if (query("SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "0") {
      query("CREATE DATABASE " + name + " ENCODING '" + encoding + "' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    }
    query("SELECT pg_advisory_unlock(hashtext('" + name + "'))");
  }

 private:
  PGconn* conn_;
};

// An io_context run by two threads; run() drives one coroutine to its end on a strand.
class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs f() (returning awaitable<T>) on a fresh strand and returns its value. A coroutine
  // that does not finish within the limit ends the test binary: its frame still refers here.
  template <class F>
  auto run(F f, std::chrono::seconds limit = std::chrono::seconds(90)) {
    using T = typename decltype(f())::value_type;
    if constexpr (std::is_void_v<T>) {
      spawnAndWait([&]() -> asio::awaitable<void> { co_await f(); }, limit);
    } else {
      std::optional<T> out;
      spawnAndWait([&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, limit);
      return std::move(*out);
    }
  }

 private:
  template <class G>
  void spawnAndWait(G g, std::chrono::seconds limit) {
    std::promise<void> done;
    asio::co_spawn(asio::make_strand(io_), std::move(g), [&](std::exception_ptr) { done.set_value(); });
    if (done.get_future().wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "coroutine did not finish within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls cond every 20 ms until it holds or the limit passes.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A loopback port on which nothing listens: bound once to pick it, then closed.
inline std::uint16_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

// Everything written to a pipe, read without blocking once the writer is done.
class PipeCapture {
 public:
  PipeCapture() {
    if (pipe(fds_) != 0) ADD_FAILURE() << "pipe";
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~PipeCapture() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeFd() const { return fds_[1]; }
  std::string drain() {
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
};

// Standard error redirected into a file for the life of the object, so the
// process logger's lines can be read back.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/tolvane-listener-log.XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  // How many times part occurs in the log.
  int count(const std::string& part) const {
    const std::string all = text();
    int n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// The process logger at debug level, its lines read back, for the life of the object.
class DebugLogCapture : public StderrCapture {
 public:
  DebugLogCapture() { processLog().setLevel(Level::Debug); }
  ~DebugLogCapture() { processLog().setLevel(Level::Info); }
};

// What the session listens to, asked on the session itself (pg_listening_channels() is
// per session): the list comes back as the text of an error the server raises with it.
inline std::vector<std::string> listeningOn(IoRunner& io, Connection& c) {
  auto r = io.run([&] {
    return c.execute(Context::background(),
                     "DO $$ BEGIN RAISE EXCEPTION USING MESSAGE = '[' || coalesce((SELECT string_agg(n, chr(1)) "
                     "FROM pg_listening_channels() n), '') || ']'; END $$");
  });
  std::string text = r.ok() ? std::string() : r.errorText();
  std::size_t open = text.find('['), close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos) {
    ADD_FAILURE() << "no list in: " << text;
    return {};
  }
  std::vector<std::string> names;
  std::string list = text.substr(open + 1, close - open - 1);
  for (std::size_t from = 0; !list.empty() && from <= list.size();) {
    std::size_t to = list.find('\x01', from);
    if (to == std::string::npos) to = list.size();
    names.push_back(list.substr(from, to - from));
    from = to + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tolvane::testing
