// The listened name: the channel PostgreSQL listens to when a client asks for a name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/server_encoding.h"

namespace tolvane {

// The longest identifier PostgreSQL keeps (NAMEDATALEN - 1 in a standard build). The
// server cuts a longer one to this many bytes, at a character boundary, with only a notice.
inline constexpr std::size_t kMaxIdentifierBytes = 63;

// The channel a UTF8 database listens to after LISTEN with quoteIdentifier(name): the name
// without NUL bytes, cut to kMaxIdentifierBytes at a UTF-8 character boundary. Equal to name
// for every name the database keeps as it is.
std::string listenedChannel(std::string_view name);

// The same for a database that reads names as `encoding` says (see db/server_encoding.h): the name
// without NUL bytes, cut to kMaxIdentifierBytes at a UTF-8 boundary (utf8), at byte 63 whatever it
// splits (sqlAscii), or to 63 characters (singleByte). Where only the server's conversion tables
// can tell (serverTables, and a character outside ASCII in the name), nothing.
std::optional<std::string> listenedChannel(std::string_view name, NameEncoding encoding);

}  // namespace tolvane
