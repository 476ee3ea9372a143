// Merging the sources of connection settings and validating the keys the client interprets.
#include "db/connstring.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "core/format.h"
#include "db/connstring_forms.h"
#include "db/pgfiles.h"
#include "db/pool_params.h"
#include "db/setting_values.h"

namespace tolvane {
namespace {

// Keys the client reads itself; every other key is sent to the server as a run-time parameter.
constexpr std::string_view kInterpretedKeys[] = {
    "host",
    "port",
    "database",
    "user",
    "password",
    "passfile",
    "connect_timeout",
    "sslmode",
    "sslkey",
    "sslcert",
    "sslrootcert",
    "sslpassword",
    "krbspn",
    "krbsrvname",
    "target_session_attrs",
    "min_read_buffer_size",
    "service",
    "servicefile",
    "statement_cache_capacity",
    "statement_cache_mode",
    "prefer_simple_protocol",
    "pool_max_conns",
    "pool_min_conns",
    "pool_max_conn_lifetime",
    "pool_max_conn_idle_time",
    "pool_health_check_period",
    "pool_max_conn_lifetime_jitter",
};

constexpr std::string_view kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
constexpr std::string_view kSessionAttrs[] = {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};

template <std::size_t N>
bool oneOf(std::string_view value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

std::string get(const SettingMap& s, std::string_view key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

SettingMap merged(std::initializer_list<const SettingMap*> sources) {
  SettingMap out;
  for (const SettingMap* source : sources) {
    for (const auto& [key, value] : *source) out[key] = value;
  }
  return out;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// Builds "cannot parse `...`: reason (detail)" without letting a password through.
class ErrorEnvelope {
 public:
  ErrorEnvelope(const Redaction& redaction, const SecretScrubber& scrubber)
      : redacted_(redaction.text), guessed_(redaction.guessed), scrubber_(scrubber) {}

  // `echoes`: the detail quotes part of the input. After a guessed password such a detail may
  // quote a piece of it as a host or a port, so it is left out.
  Error operator()(std::string_view reason, std::string_view detail = {}, bool echoes = true) const {
    // Scrubbed now, not when built: the password file may have added a secret since.
    std::string shown = scrubber_.scrub(redacted_);
    if (detail.empty() || (guessed_ && echoes)) return makeError(formatMessage("cannot parse `%s`: %s", shown, reason));
    return makeError(formatMessage("cannot parse `%s`: %s (%s)", shown, reason, scrubber_.scrub(detail)));
  }

 private:
  std::string redacted_;
  bool guessed_;
  const SecretScrubber& scrubber_;
};

constexpr std::string_view kSecretKeys[] = {"password", "sslpassword"};

void addSecrets(SecretScrubber& scrubber, const SettingMap& source) {
  for (std::string_view key : kSecretKeys) scrubber.add(get(source, key));
}

// Each host takes the port at its position, or the first port when the list is shorter; an
// empty host item stands for "localhost". The error is the detail of "invalid port".
Result<std::vector<HostPort>> pairHostsWithPorts(const SettingMap& s, const SecretScrubber& scrubber) {
  std::vector<std::string> hosts = splitList(get(s, "host"));
  std::vector<std::string> ports = splitList(get(s, "port"));
  std::vector<HostPort> out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& portText = i < ports.size() ? ports[i] : ports[0];
    Result<std::uint64_t> port = parseUnsignedDecimal(portText, 16);
    if (!port) return makeError(valueError(scrubber.scrub(portText), port.errorText()));
    if (*port < 1) return makeError(valueError(scrubber.scrub(portText), "outside range"));
    std::string host = hosts[i].empty() ? std::string("localhost") : hosts[i];
    out.push_back(HostPort{std::move(host), static_cast<std::uint16_t>(*port)});
  }
  return out;
}

// The password of the first password-file line that matches the first host (a socket directory
// stands for "localhost"), its port, the database (unset: the user name, which the server then
// connects to) and the user. A missing file is ignored; one that others may read is skipped
// with a warning, as libpq does.
void fillFromPassfile(ConnSettings& c, std::vector<std::string>& warnings, SecretScrubber& scrubber) {
  if (std::optional<std::string> problem = passfileAccessProblem(c.passfile)) {
    warnings.push_back(std::move(*problem));
    return;
  }
  std::optional<std::string> content = readTextFile(c.passfile);
  if (!content) return;
  const HostPort& first = c.hosts.front();
  std::string host = isUnixSocketHost(first.host) ? "localhost" : first.host;
  const std::string& database = c.database.empty() ? c.user : c.database;
  if (auto pw = findPassword(parsePassfile(*content), host, std::to_string(first.port), database, c.user)) {
    c.password = *pw;
    scrubber.add(*pw);
  }
}

}  // namespace

std::int32_t defaultMaxConns() {
  return std::max<std::int32_t>(4, static_cast<std::int32_t>(std::thread::hardware_concurrency()));
}

Result<ParsedConnString> parseConnString(std::string_view text, const PgEnvironment& env) {
  Redaction redaction = redactPasswords(text);
  SecretScrubber scrubber;
  scrubber.addAll(redaction.secrets);
  const SettingMap defaults = builtInDefaults(env);
  const SettingMap variables = environmentSettings(env);
  addSecrets(scrubber, variables);

  SettingMap given;
  if (!text.empty()) {
    Result<SettingMap> keys = parseConnStringKeys(text);
    const bool uri = isUriForm(text);
    // The keyword/value reader's reasons are fixed texts; the URI reader's may quote a host item.
    if (!keys) {
      return ErrorEnvelope(redaction, scrubber)(uri ? "failed to parse as URL" : "failed to parse as DSN",
                                                keys.errorText(), uri);
    }
    given = std::move(*keys);
    addSecrets(scrubber, given);
  }

  SettingMap s = merged({&defaults, &variables, &given});
  if (s.contains("service")) {
    Result<SettingMap> service = readServiceSettings(get(s, "servicefile"), get(s, "service"));
    if (!service) return ErrorEnvelope(redaction, scrubber)("failed to read service", service.errorText());
    addSecrets(scrubber, *service);
    s = merged({&defaults, &variables, &*service, &given});
  }
  const ErrorEnvelope fail(redaction, scrubber);

  ParsedConnString out;
  ConnSettings& c = out.settings;
  c.database = get(s, "database");
  c.user = get(s, "user");
  c.password = get(s, "password");
  c.passfile = get(s, "passfile");
  c.sslmode = get(s, "sslmode");
  c.sslkey = get(s, "sslkey");
  c.sslcert = get(s, "sslcert");
  c.sslrootcert = get(s, "sslrootcert");
  c.sslpassword = get(s, "sslpassword");
  c.krbsrvname = get(s, "krbsrvname");
  c.krbspn = get(s, "krbspn");

  if (std::string size = get(s, "min_read_buffer_size"); !size.empty()) {
    Result<std::int64_t> n = parseSignedDecimal(size, 32);
    if (!n) return fail("cannot parse min_read_buffer_size", valueError(scrubber.scrub(size), n.errorText()));
    // A negative size cannot be a buffer; 0 asks for the default.
    if (*n < 0) return fail("cannot parse min_read_buffer_size", valueError(scrubber.scrub(size), "negative size"));
    c.minReadBufferSize = *n == 0 ? 8192 : static_cast<int>(*n);
  }

  if (auto it = s.find("connect_timeout"); it != s.end()) {
    // Bounded so that the timeout still fits in 64-bit nanoseconds once it becomes a deadline.
    constexpr std::int64_t kMaxSeconds = INT64_MAX / 1000000000;
    Result<std::int64_t> n = parseSignedDecimal(it->second, 64);
    if (!n) return fail("invalid connect_timeout", valueError(scrubber.scrub(it->second), n.errorText()));
    if (*n < 0) return fail("invalid connect_timeout", "negative timeout");
    if (*n > kMaxSeconds)
      return fail("invalid connect_timeout", valueError(scrubber.scrub(it->second), "value out of range"));
    c.connectTimeout = std::chrono::seconds(*n);
  }

  if (Result<std::vector<HostPort>> hosts = pairHostsWithPorts(s, scrubber); hosts) {
    c.hosts = std::move(*hosts);
  } else {
    return fail("invalid port", hosts.errorText());
  }

  if (!c.sslmode.empty() && !oneOf(c.sslmode, kSslModes))
    return fail("failed to configure TLS", "sslmode is invalid", false);
  if (c.sslmode != "disable" && c.sslcert.empty() != c.sslkey.empty()) {
    return fail("failed to configure TLS", "both \"sslcert\" and \"sslkey\" are required", false);
  }

  if (c.password.empty() && !c.passfile.empty()) fillFromPassfile(c, out.warnings, scrubber);

  c.targetSessionAttrs = get(s, "target_session_attrs");
  if (!oneOf(c.targetSessionAttrs, kSessionAttrs)) {
    return fail(formatMessage("unknown target_session_attrs value: %v", scrubber.scrub(c.targetSessionAttrs)));
  }

  if (Result<void> cache = checkStatementCacheSettings(s, scrubber); !cache) return cache.error();
  Result<PoolParams> pool = readPoolParams(s, scrubber);
  if (!pool) return pool.error();
  out.pool = *pool;

  for (const auto& [key, value] : s) {
    if (!oneOf(key, kInterpretedKeys)) c.runtimeParams.emplace_back(key, value);
  }
  return out;
}

}  // namespace tolvane
