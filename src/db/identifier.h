// SQL identifiers: the one way a name outside our control becomes part of a statement.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// The name as one PostgreSQL quoted identifier: NUL bytes removed, every double quote
// doubled, the whole in double quotes. Case and dots are kept, so no name can end the
// identifier or the statement early.
std::string quoteIdentifier(std::string_view name);

}  // namespace tolvane
