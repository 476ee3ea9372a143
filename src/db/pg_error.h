// Error texts of the PostgreSQL client: server errors, connect errors and libpq messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvane {

// An error or notice that the server sent.
struct ServerError {
  std::string severity;  // as the server sent it, in its language: "ERROR", "FATAL", ...
  std::string code;      // SQLSTATE, five characters
  std::string message;   // the primary message
};

// "SEVERITY: message (SQLSTATE code)".
std::string formatServerError(const ServerError& e);

// The error of a statement or of the connection, as the connection hands it out: the text as it
// is logged, and the server's severity and SQLSTATE when the server sent the error, so that a
// caller decides on the code, never on the text.
struct DbError : Error {
  std::string severity;  // never translated: "ERROR", "FATAL", "PANIC"; "" when the client failed
  std::string sqlstate;  // five characters; "" when the client failed
};

template <class T>
using DbResult = Result<T, DbError>;

// A failure in the client (a lost socket, an ended context, a closed connection): a text only.
DbError clientError(std::string text);
// An error the server sent, shown as formatServerError shows it; severity is the untranslated one.
DbError serverError(const ServerError& e, std::string severity);

// The server error inside a libpq message of verbose form, as libpq reports a refused
// connection: `connection to server at "h", port 5432 failed: FATAL:  3D000: database ...`.
std::optional<ServerError> findServerError(std::string_view libpqMessage);

// The first line of a libpq message, without surrounding white space; libpq's later lines
// are hints and source locations.
std::string firstLine(std::string_view libpqMessage);

// A refused login, a database that does not exist or missing privileges: trying another
// host or address cannot help.
bool endsConnectSearch(std::string_view sqlstate);

// "failed to connect to `host=%s user=%s database=%s`: %s", then " (%s)" when there is a detail.
std::string connectErrorText(std::string_view host, std::string_view user, std::string_view database,
                             std::string_view reason, std::string_view detail);

}  // namespace tolvane
