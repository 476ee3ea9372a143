// Response bytes: the status line and header block the HTTP server writes before a body.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "web/http/http_types.h"

namespace tolvane {

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool bodyAllowed(unsigned status);

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate).
std::string formatHttpDate(std::time_t when);
// The current date in that form, formatted at most once a second per thread.
std::string_view httpDateNow();

// The standard reason phrase, or "status code N" for a code without one.
std::string reasonPhrase(unsigned status);

// What the Connection header of a response says.
enum class ConnectionHeader { None, Close, KeepAlive };

// "HTTP/1.1 status reason", the handler's fields in their order (a carriage return or line
// feed in a value becomes a blank; the handler's Content-Length, Transfer-Encoding and
// Connection are dropped, since the server frames the body), then Content-Type sniffed from
// the body when the handler set none and the body is not empty, "X-Content-Type-Options:
// nosniff" for an error status (400 and up) unless the handler set that field, Connection, Date
// unless the handler set one, Content-Length when the status allows a body, and the empty line.
std::string formatResponseHead(const HttpResponse& response, ConnectionHeader connection, std::string_view date);

// True when the handler asked for the connection to be closed after this response.
bool responseClosesConnection(const HttpResponse& response);

}  // namespace tolvane
