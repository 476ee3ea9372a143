// Connection settings and pool parameters: what a parsed connection string yields.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

// One place to dial: a host name, an IP address, or a Unix-domain socket directory.
struct HostPort {
  std::string host;
  std::uint16_t port = 5432;
};

struct ConnSettings {
  std::vector<HostPort> hosts;  // in order; each host already paired with its port
  std::string database;         // empty: none sent, the server uses the user name
  std::string user;
  std::string password;  // from the string, PGPASSWORD, or the password file
  std::string passfile;
  std::string sslmode;  // as given; empty means "prefer"
  std::string sslkey, sslcert, sslrootcert, sslpassword;
  std::string krbsrvname, krbspn;
  std::chrono::seconds connectTimeout{0};  // 0: none given (the pool bounds an opening to 120 s)
  std::string targetSessionAttrs = "any";
  int minReadBufferSize = 8192;
  // Keys the client does not interpret, sent to the server when each connection starts.
  std::vector<std::pair<std::string, std::string>> runtimeParams;
};

struct PoolParams {
  std::int32_t maxConns = 4;  // default: the larger of 4 and the number of logical processors
  std::int32_t minConns = 0;
  std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::nanoseconds healthCheckPeriod = std::chrono::minutes(1);
  std::chrono::nanoseconds maxConnLifetimeJitter{0};
};

struct ParsedConnString {
  ConnSettings settings;
  PoolParams pool;
};

}  // namespace tolvane
