// Error texts of the PostgreSQL client: parsing libpq's verbose messages, building our own.
#include "db/pg_error.h"

#include <array>

#include "core/format.h"

namespace tolvane {
namespace {

// Builds the error values and texts the client hands out, and recovers a server error from the
// text libpq reports. clientError leaves severity and SQLSTATE empty, while serverError fills
// both, so callers can tell the two apart without reading the message. The search for an embedded
// error relies on these English severity words and on the exact spacing of the verbose form; text
// that departs from either yields no result.
constexpr std::array<std::string_view, 4> kSeverities = {"PANIC", "FATAL", "ERROR", "WARNING"};

bool isSqlstate(std::string_view s) {
  if (s.size() != 5) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string formatServerError(const ServerError& e) {
  return formatMessage("%s: %s (SQLSTATE %s)", e.severity, e.message, e.code);
}

DbError clientError(std::string text) {
  DbError e;
  e.message = std::move(text);
  return e;
}

// The text shows fields.severity, which may be translated, while the stored severity is the
// untranslated argument; the two can differ.
DbError serverError(const ServerError& fields, std::string severity) {
  DbError e;
  e.message = formatServerError(fields);
  e.severity = std::move(severity);
  e.sqlstate = fields.code;
  return e;
}

std::optional<ServerError> findServerError(std::string_view msg) {
  // Verbose form: "SEVERITY:  CODE: message\n" with two blanks after the severity.
  for (std::size_t pos = 0; pos < msg.size(); ++pos) {
    for (std::string_view sev : kSeverities) {
      if (msg.substr(pos, sev.size()) != sev) continue;
      // The word must start the text or follow a blank or line break, so a severity inside a
      // longer word is passed over.
      if (pos > 0 && msg[pos - 1] != ' ' && msg[pos - 1] != '\n') continue;
      std::string_view rest = msg.substr(pos + sev.size());
      if (rest.substr(0, 3) != ":  ") continue;
      rest.remove_prefix(3);
      std::string_view code = rest.substr(0, 5);
      // The order matters: isSqlstate has proved that rest holds five characters, without which
      // substr(5, 2) could throw.
      if (!isSqlstate(code) || rest.substr(5, 2) != ": ") continue;
      // Five characters of code and two of ": "; "3D000: database" leaves "database".
      rest.remove_prefix(7);
      std::string_view text = rest.substr(0, rest.find('\n'));
      return ServerError{std::string(sev), std::string(code), std::string(trim(text))};
    }
  }
  return std::nullopt;
}

std::string firstLine(std::string_view msg) {
  // Trimming first keeps leading blank lines from giving an empty result; the second trim drops a
  // "\r" left before the line break.
  msg = trim(msg);
  return std::string(trim(msg.substr(0, msg.find('\n'))));
}

bool endsConnectSearch(std::string_view sqlstate) {
  return sqlstate == "28P01" || sqlstate == "28000" || sqlstate == "3D000" || sqlstate == "42501";
}

std::string connectErrorText(std::string_view host, std::string_view user, std::string_view database,
                             std::string_view reason, std::string_view detail) {
  std::string out =
      formatMessage("failed to connect to `host=%s user=%s database=%s`: %s", host, user, database, reason);
  if (!detail.empty()) out += formatMessage(" (%s)", detail);
  return out;
}

}  // namespace tolvane
