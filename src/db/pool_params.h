// The pool and statement-cache keys that a connection string may carry beside the connection.
#pragma once

#include "core/result.h"
#include "db/conn_redact.h"
#include "db/conn_settings.h"
#include "db/pg_environment.h"

namespace tolvane {

// pool_max_conns, pool_min_conns (32-bit integers), pool_max_conn_lifetime,
// pool_max_conn_idle_time, pool_health_check_period, pool_max_conn_lifetime_jitter
// (durations), each with its default when absent. Errors: "cannot parse pool_max_conns: %w",
// "pool_max_conns too small: %d", "cannot parse pool_min_conns: %w", "invalid <key>: %w" for
// the durations; echoed values pass through the scrubber.
Result<PoolParams> readPoolParams(const SettingMap& settings, const SecretScrubber& scrubber);

// statement_cache_capacity (32-bit integer), statement_cache_mode ("prepare" or "describe"),
// prefer_simple_protocol (a truth value): validated, then unused by this system.
Result<void> checkStatementCacheSettings(const SettingMap& settings, const SecretScrubber& scrubber);

}  // namespace tolvane
