// Pool limits and statement-cache options read from the merged connection settings.
#include "db/pool_params.h"

#include "core/format.h"
#include "db/connstring.h"
#include "db/duration.h"
#include "db/setting_values.h"

namespace tolvane {
namespace {

const std::string* find(const SettingMap& s, std::string_view key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}

// Reads a duration key into `out` when present; the error is "invalid KEY: REASON".
Result<void> readDuration(const SettingMap& s, std::string_view key, const SecretScrubber& scrubber,
                          std::chrono::nanoseconds& out) {
  const std::string* text = find(s, key);
  if (text == nullptr) return {};
  Result<std::chrono::nanoseconds> d = parseDuration(*text);
  if (!d) {
    // The duration error quotes the whole value; with a password hidden in it the value no
    // longer parses either, so the error of the hidden form is the one shown.
    std::string shown = scrubber.scrub(*text);
    Result<std::chrono::nanoseconds> again = shown == *text ? d : parseDuration(shown);
    std::string reason = again.ok() ? formatMessage("time: invalid duration %q", shown) : again.errorText();
    return makeError(formatMessage("invalid %v: %s", key, scrubber.scrub(reason)));
  }
  out = *d;
  return {};
}

}  // namespace

Result<PoolParams> readPoolParams(const SettingMap& s, const SecretScrubber& scrubber) {
  PoolParams p;
  p.maxConns = defaultMaxConns();
  if (const std::string* text = find(s, "pool_max_conns")) {
    Result<std::int64_t> n = parseSignedDecimal(*text, 32);
    if (!n)
      return makeError(
          formatMessage("cannot parse pool_max_conns: %s", valueError(scrubber.scrub(*text), n.errorText())));
    if (*n < 1) return makeError(formatMessage("pool_max_conns too small: %d", *n));
    p.maxConns = static_cast<std::int32_t>(*n);
    p.maxConnsSet = true;
  }
  if (const std::string* text = find(s, "pool_min_conns")) {
    Result<std::int64_t> n = parseSignedDecimal(*text, 32);
    if (!n)
      return makeError(
          formatMessage("cannot parse pool_min_conns: %s", valueError(scrubber.scrub(*text), n.errorText())));
    p.minConns = static_cast<std::int32_t>(*n);
  }
  if (auto r = readDuration(s, "pool_max_conn_lifetime", scrubber, p.maxConnLifetime); !r) return r.error();
  if (auto r = readDuration(s, "pool_max_conn_idle_time", scrubber, p.maxConnIdleTime); !r) return r.error();
  if (auto r = readDuration(s, "pool_health_check_period", scrubber, p.healthCheckPeriod); !r) return r.error();
  // The health check runs every period: zero or less would make it spin.
  if (p.healthCheckPeriod <= std::chrono::nanoseconds::zero()) {
    return makeError(formatMessage(
        "invalid pool_health_check_period: %s",
        formatMessage("period %q must be positive", scrubber.scrub(*find(s, "pool_health_check_period")))));
  }
  if (auto r = readDuration(s, "pool_max_conn_lifetime_jitter", scrubber, p.maxConnLifetimeJitter); !r) {
    return r.error();
  }
  return p;
}

Result<void> checkStatementCacheSettings(const SettingMap& s, const SecretScrubber& scrubber) {
  if (const std::string* text = find(s, "statement_cache_capacity")) {
    Result<std::int64_t> n = parseSignedDecimal(*text, 32);
    if (!n)
      return makeError(
          formatMessage("cannot parse statement_cache_capacity: %s", valueError(scrubber.scrub(*text), n.errorText())));
  }
  if (const std::string* text = find(s, "statement_cache_mode"); text && *text != "prepare" && *text != "describe") {
    return makeError(formatMessage("invalid statement_cache_mode: %v", scrubber.scrub(*text)));
  }
  if (const std::string* text = find(s, "prefer_simple_protocol")) {
    Result<bool> b = parseTruthValue(*text);
    if (!b)
      return makeError(
          formatMessage("invalid prefer_simple_protocol: %s", valueError(scrubber.scrub(*text), b.errorText())));
  }
  return {};
}

}  // namespace tolvane
