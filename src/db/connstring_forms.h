// The two written forms of a connection string (URI and keyword/value) read into keys and values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "db/pg_environment.h"

namespace tolvane {

// True when the text begins with "postgres://" or "postgresql://" (case matters, as in libpq).
bool isUriForm(std::string_view text);

// The keys and values that the text itself sets, "dbname" already stored as "database", before
// any other source is merged. In a URI: user and password from the user info, "host" and
// "port" as comma-joined lists (an item without a port adds none), "database" from the path,
// then each query parameter's first value. The error is the bare reason ("invalid dsn",
// "unterminated quoted string in connection info string", "invalid backslash", "failed to split
// host:port in '...', err: ...", ...); the caller wraps it in the envelope of its form.
Result<SettingMap> parseConnStringKeys(std::string_view text);
Result<SettingMap> parseUriKeys(std::string_view text);  // text begins with the scheme
Result<SettingMap> parseDsnKeys(std::string_view text);

// A host item of a URI as Go's net.SplitHostPort splits it ("h:5432", "[::1]:5432"); the error
// reads "address ITEM: REASON".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view item);

// A textual IPv6 address without brackets or zone ("::1", "fe80::1:2", "::ffff:1.2.3.4").
bool isIPv6Literal(std::string_view text);

// libpq's unquoted/quoted value escapes as this system reads them: "\\" is one backslash,
// "\'" a quote, and any other backslash stays with the character after it.
std::string unescapeDsnValue(std::string_view raw);

// %XX decoding; nullopt for a malformed escape or an escaped NUL.
std::optional<std::string> uriPercentDecode(std::string_view text);

}  // namespace tolvane
