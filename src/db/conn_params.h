// What each connection attempt hands to libpq: the order of attempts and their keyword/value arrays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/conn_settings.h"

namespace tolvane {

// One host with one TLS variant and one target session type; the addresses the host
// resolves to are tried in turn for it.
struct AttemptPlan {
  std::size_t hostIndex = 0;
  bool tls = false;
  std::string sessionAttrs;  // handed to libpq; "any" needs no check
};

// Hosts in order, each with its TLS variants: allow = plain then TLS, prefer (or none) = TLS
// then plain, disable = plain, require and verify-* = TLS. A Unix-domain socket directory
// gets one plain attempt, since TLS is never used on one. prefer-standby is two passes
// over everything: first only standbys, then any server.
std::vector<AttemptPlan> planAttempts(const ConnSettings& settings);

// The run-time parameters as the `options` value: "-c key=value" words, with white space
// and backslashes escaped by a backslash, as the server splits that text.
std::string runtimeOptions(const std::vector<std::pair<std::string, std::string>>& params);

// Whether the settings name a client_encoding of their own (a run-time parameter); otherwise each
// connection asks for UTF8 (or, in a SQL_ASCII database, keeps the database's: see server_encoding.h).
bool namesClientEncoding(const ConnSettings& settings);

// Keyword/value arrays, kept alive with their NULL-terminated pointer arrays.
class ConnParams {
 public:
  void add(std::string key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  const std::string* find(std::string_view key) const;
  // Pointer arrays for PQconnectStartParams; valid until the next add().
  const char* const* keywords();
  const char* const* values();

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<const char*> keys_, values_;
};

// The arrays of one attempt. hostaddr is the resolved address of a TCP host (empty for a
// socket directory). Only settings with a value are passed; libpq never sees the raw text.
// Run-time parameters go into `options`, except application_name, which has its own keyword.
ConnParams connParams(const ConnSettings& settings, const HostPort& host, std::string_view hostaddr,
                      const AttemptPlan& plan);

}  // namespace tolvane
