// Response bytes: status line, the handler's fields and the server's own framing fields.
#include "web/http/http_wire.h"

#include <boost/beast/http/status.hpp>

#include "core/ascii.h"
#include "core/calendar_time.h"
#include "web/http/sniff.h"

namespace tolvane {
namespace {

namespace http = boost::beast::http;

// Builds the status line and header block of a response as one string; the session sends the body
// as a separate buffer. formatResponseHead() copies the handler's fields, notes which of the
// defaults are among them, and then appends those still lacking. It and the session both ask
// bodyAllowed(), so the announced length and the bytes sent agree for statuses such as 204.
constexpr std::string_view kNoSniffName = "X-Content-Type-Options";

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // Each line break character becomes one blank, so a value cannot end its line early and begin
  // another field.
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

bool framedByServer(std::string_view name) {
  return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
         equalsIgnoreCase(name, "Connection");
}

}  // namespace

bool bodyAllowed(unsigned status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string formatHttpDate(std::time_t when) {
  std::tm tm = utcTime(when);
  // A date in this form takes 29 characters, so it fits with its terminating zero.
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

// The view points into this thread's cached string, which a later call on the same thread may
// rewrite. Use it before the coroutine suspends, as writeResponse() does.
std::string_view httpDateNow() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

std::string reasonPhrase(unsigned status) {
  http::status known = http::int_to_status(status);
  // A code that Beast does not know, such as 299, reads "status code 299".
  if (known == http::status::unknown) return "status code " + std::to_string(status);
  return std::string(http::obsolete_reason(known));
}

std::string formatResponseHead(const HttpResponse& response, ConnectionHeader connection, std::string_view date) {
  unsigned status = response.status() == 0 ? 200 : response.status();
  bool withBody = bodyAllowed(status);
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  bool hasType = false;
  bool hasDate = false;
  bool hasNoSniff = false;
  for (const HeaderField& field : response.headers()) {
    // A handler's "Connection: close" is dropped here but still takes effect: the session reads it
    // through responseClosesConnection() and passes its decision in as connection.
    if (framedByServer(field.name)) continue;
    hasType = hasType || equalsIgnoreCase(field.name, "Content-Type");
    hasDate = hasDate || equalsIgnoreCase(field.name, "Date");
    hasNoSniff = hasNoSniff || equalsIgnoreCase(field.name, kNoSniffName);
    appendField(out, field.name, field.value);
  }
  if (!hasType && withBody && !response.body().empty()) {
    appendField(out, "Content-Type", detectContentType(response.body()));
  }
  // An error body may echo the request (a channel name, a header): a browser must take it for
  // the plain text it is declared as, never sniff it into markup.
  if (!hasNoSniff && status >= 400) appendField(out, kNoSniffName, "nosniff");
  if (connection == ConnectionHeader::Close) appendField(out, "Connection", "close");
  if (connection == ConnectionHeader::KeepAlive) appendField(out, "Connection", "keep-alive");
  if (!hasDate) appendField(out, "Date", date);
  // An empty body is announced as 0, so a client on a kept connection knows where the response
  // ends. The answer to a HEAD request states the length too, though the session then sends no
  // body.
  if (withBody) appendField(out, "Content-Length", std::to_string(response.body().size()));
  out += "\r\n";
  return out;
}

bool responseClosesConnection(const HttpResponse& response) {
  std::optional<std::string_view> value = response.header("Connection");
  return value && equalsIgnoreCase(*value, "close");
}

}  // namespace tolvane
