// Connection settings and pool parameters: what a parsed connection string yields.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

// One place to dial: a host name, an IP address, or a Unix-domain socket directory.
struct HostPort {
  std::string host;
  std::uint16_t port = 5432;
};

// A host that begins with "/" (or, Windows style, with a drive letter, a colon and a backslash)
// names the directory of a Unix-domain socket, whose file is ".s.PGSQL.<port>"; TLS does not apply to it.
inline bool isUnixSocketHost(std::string_view host) {
  if (!host.empty() && host[0] == '/') return true;
  bool letter = host.size() >= 3 && ((host[0] >= 'A' && host[0] <= 'Z') || (host[0] >= 'a' && host[0] <= 'z'));
  return letter && host[1] == ':' && host[2] == '\\';
}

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
  bool maxConnsSet = false;   // pool_max_conns was given (maxConns is then at least 1)
  // The parser guarantees healthCheckPeriod > 0. minConns may be negative or above maxConns,
  // and the lifetime, idle time and jitter may be zero or negative: the pool clamps them.
  std::int32_t minConns = 0;
  std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::nanoseconds healthCheckPeriod = std::chrono::minutes(1);
  std::chrono::nanoseconds maxConnLifetimeJitter{0};
};

struct ParsedConnString {
  ConnSettings settings;
  PoolParams pool;
  // Things the caller should log at warning level (for example a password file that others may
  // read, which is then not used); never holds a password.
  std::vector<std::string> warnings;
};

}  // namespace tolvane
