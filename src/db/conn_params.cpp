// Attempt order and libpq keyword arrays for one connection of the pool.
#include "db/conn_params.h"

namespace tolvane {
namespace {

// TCP keep-alive: first probe after 5 minutes idle, then every 5 minutes.
constexpr std::string_view kKeepAliveSeconds = "300";

std::vector<bool> tlsVariants(std::string_view sslmode) {
  if (sslmode == "disable") return {false};
  if (sslmode == "allow") return {false, true};
  if (sslmode.empty() || sslmode == "prefer") return {true, false};
  return {true};
}

// The sslmode of one variant: plain attempts never negotiate; TLS attempts of allow and
// prefer insist on it (their fallback is the next attempt).
std::string attemptSslMode(std::string_view configured, bool tls) {
  if (!tls) return "disable";
  if (configured.empty() || configured == "allow" || configured == "prefer") return "require";
  return std::string(configured);
}

void appendEscapedWord(std::string& out, std::string_view word) {
  for (char c : word) {
    if (c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') out += '\\';
    out += c;
  }
}

}  // namespace

std::vector<AttemptPlan> planAttempts(const ConnSettings& settings) {
  std::vector<std::string> passes;
  const std::string& tsa = settings.targetSessionAttrs;
  if (tsa == "prefer-standby") {
    passes = {"standby", "any"};
  } else {
    passes = {tsa.empty() ? std::string("any") : tsa};
  }
  std::vector<AttemptPlan> plans;
  for (const std::string& attrs : passes) {
    for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
      if (isUnixSocketHost(settings.hosts[i].host)) {
        plans.push_back({i, false, attrs});
        continue;
      }
      for (bool tls : tlsVariants(settings.sslmode)) plans.push_back({i, tls, attrs});
    }
  }
  return plans;
}

bool namesClientEncoding(const ConnSettings& settings) {
  for (const auto& param : settings.runtimeParams) {
    if (param.first == "client_encoding") return true;
  }
  return false;
}

std::string runtimeOptions(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += ' ';
    out += "-c ";
    appendEscapedWord(out, key);
    out += '=';
    appendEscapedWord(out, value);
  }
  return out;
}

void ConnParams::add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

const std::string* ConnParams::find(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return &v;
  }
  return nullptr;
}

const char* const* ConnParams::keywords() {
  keys_.clear();
  for (const auto& p : pairs_) keys_.push_back(p.first.c_str());
  keys_.push_back(nullptr);
  return keys_.data();
}

const char* const* ConnParams::values() {
  values_.clear();
  for (const auto& p : pairs_) values_.push_back(p.second.c_str());
  values_.push_back(nullptr);
  return values_.data();
}

ConnParams connParams(const ConnSettings& s, const HostPort& host, std::string_view hostaddr, const AttemptPlan& plan) {
  ConnParams p;
  auto addIf = [&p](const char* key, const std::string& value) {
    if (!value.empty()) p.add(key, value);
  };
  p.add("host", host.host);
  if (!hostaddr.empty()) p.add("hostaddr", std::string(hostaddr));
  p.add("port", std::to_string(host.port));
  addIf("dbname", s.database);
  addIf("user", s.user);
  addIf("password", s.password);
  addIf("passfile", s.passfile);
  p.add("sslmode", attemptSslMode(s.sslmode, plan.tls));
  if (plan.tls) {
    addIf("sslcert", s.sslcert);
    addIf("sslkey", s.sslkey);
    addIf("sslrootcert", s.sslrootcert);
    addIf("sslpassword", s.sslpassword);
  }
  // GSS encryption is not part of these settings; negotiating it would add a round trip.
  p.add("gssencmode", "disable");
  addIf("krbsrvname", s.krbsrvname);
  // Always given, so that libpq never falls back to its own reading of PGTARGETSESSIONATTRS.
  p.add("target_session_attrs", plan.sessionAttrs.empty() ? std::string("any") : plan.sessionAttrs);
  p.add("keepalives", "1");
  p.add("keepalives_idle", std::string(kKeepAliveSeconds));
  p.add("keepalives_interval", std::string(kKeepAliveSeconds));
  // application_name has a startup-packet field of its own, which the server applies after
  // `options`; given as a keyword, libpq sends ours there instead of reading PGAPPNAME itself.
  std::vector<std::pair<std::string, std::string>> others;
  for (const auto& param : s.runtimeParams) {
    if (param.first == "application_name") {
      addIf("application_name", param.second);
    } else {
      others.push_back(param);
    }
  }
  // Payloads become WebSocket text frames, which must be UTF-8: the server converts from the
  // database's encoding unless the connection string asks for another one. (A SQL_ASCII database
  // converts nothing; its connections change to SQL_ASCII once open, see Connection::open.)
  if (!namesClientEncoding(s)) p.add("client_encoding", "UTF8");
  addIf("options", runtimeOptions(others));
  return p;
}

}  // namespace tolvane
