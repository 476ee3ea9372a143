// Connection string → connection settings and pool parameters, the way libpq and its users read it.
#pragma once

#include <string_view>

#include "core/result.h"
#include "db/conn_redact.h"
#include "db/conn_settings.h"
#include "db/pg_environment.h"

namespace tolvane {

// Parses a connection string in libpq's URI or keyword/value form (empty: nothing but the
// variables and defaults) and merges, each overriding the one before: the built-in defaults,
// the PG* variables, the named service's section of the service file, the string. Then fills
// the password from the password file when none is set, validates the interpreted keys and
// reads the pool parameters.
//
// Errors of the string and its interpreted keys read "cannot parse `STRING`: REASON (DETAIL)"
// with the passwords of STRING hidden; the statement-cache and pool keys give their own texts
// ("cannot parse pool_max_conns: ...", "pool_max_conns too small: 0", ...). No error text
// holds a password from any source.
Result<ParsedConnString> parseConnString(std::string_view text, const PgEnvironment& env);

// The default pool_max_conns: the larger of 4 and the number of logical processors.
std::int32_t defaultMaxConns();

}  // namespace tolvane
