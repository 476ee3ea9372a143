// listen_cost: what PostgreSQL pays for listening sessions and for long channel lists, measured
// with plain libpq sessions; the figures behind how shared mode spreads channels over connections.
//
//   listen_cost receive DSN CHANNELS COUNT   one session LISTENs to CHANNELS names (one round trip,
//       timed), another sends COUNT notifications to the one it listed last (each notification makes
//       the session compare the whole list: the average case of notifications spread over the list
//       costs half that) in transactions of 10,000; prints the rate at which the listener receives them.
//   listen_cost commit DSN SESSIONS CHANNELS SECONDS [CLIENTS]   SESSIONS idle sessions LISTEN to
//       CHANNELS names in all (split evenly); CLIENTS (4) sessions commit "NOTIFY <unheard>"
//       back to back for SECONDS; prints the notifying commits per second.
#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

PGconn* connect(const char* dsn) {
  PGconn* c = PQconnectdb(dsn);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

void run(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%.80s: %s", sql.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

// LISTENs to channels [from, to) in one round trip; returns its seconds.
double listenRange(PGconn* c, int from, int to) {
  std::string sql;
  for (int i = from; i < to; ++i) sql += "LISTEN lc_" + std::to_string(i) + ";";
  auto start = Clock::now();
  run(c, sql);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int receive(const char* dsn, int channels, long count) {
  PGconn* listener = connect(dsn);
  double listenSeconds = listenRange(listener, 0, channels);
  PGconn* sender = connect(dsn);
  auto start = Clock::now();
  std::string notify =
      "SELECT count(pg_notify('lc_" + std::to_string(channels - 1) + "', i::text)) FROM generate_series(1, 10000) i";
  std::thread send([&] {
    for (long sent = 0; sent < count; sent += 10000) run(sender, notify);
  });
  long got = 0;
  int fd = PQsocket(listener);
  while (got < count) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
    PQconsumeInput(listener);
    while (PGnotify* n = PQnotifies(listener)) {
      ++got;
      PQfreemem(n);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  send.join();
  std::printf("receive channels=%d listen_batch_s=%.3f notifications=%ld per_s=%.0f\n", channels, listenSeconds, got,
              got / seconds);
  PQfinish(sender);
  PQfinish(listener);
  return 0;
}

int commit(const char* dsn, int sessions, int channels, int seconds, int clients) {
  std::vector<PGconn*> listeners;
  for (int s = 0; s < sessions; ++s) {
    listeners.push_back(connect(dsn));
    listenRange(listeners.back(), channels * s / sessions, channels * (s + 1) / sessions);
  }
  std::atomic<long> commits{0};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&] {
      PGconn* c = connect(dsn);
      long n = 0;
      while (Clock::now() < end) {
        run(c, "NOTIFY lc_unheard");
        ++n;
      }
      commits += n;
      PQfinish(c);
    });
  }
  for (auto& w : workers) w.join();
  std::printf("commit sessions=%d channels=%d clients=%d tps=%.0f\n", sessions, channels, clients,
              static_cast<double>(commits) / seconds);
  for (PGconn* c : listeners) PQfinish(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 5) return receive(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  if (mode == "commit" && argc >= 6)
    return commit(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                  argc > 6 ? std::atoi(argv[6]) : 4);
  std::fprintf(stderr,
               "usage: listen_cost receive DSN CHANNELS COUNT | commit DSN SESSIONS CHANNELS SECONDS [CLIENTS]\n");
  return 1;
}
