// The listened name: the channel PostgreSQL listens to when a client asks for a name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// The longest identifier PostgreSQL keeps (NAMEDATALEN - 1 in a standard build). The
// server cuts a longer one to this many bytes, at a character boundary, with only a notice.
inline constexpr std::size_t kMaxIdentifierBytes = 63;

// The channel the database listens to after LISTEN with quoteIdentifier(name): the name
// without NUL bytes, cut to kMaxIdentifierBytes at a UTF-8 character boundary (the
// connections speak UTF-8). Equal to name for every name the database keeps as it is.
std::string listenedChannel(std::string_view name);

}  // namespace tolvane
