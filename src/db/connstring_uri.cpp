// The URI form: postgres[ql]://[user[:password]@][host[:port][,...]][/database][?key=value&...]
#include <algorithm>
#include <set>

#include "core/format.h"
#include "core/percent.h"
#include "db/connstring_forms.h"

namespace tolvane {
namespace {

// Turns a connection URI into a map of settings by cutting it from left to right: the scheme, the
// authority up to the first '/' or '?', the path, then the query. parseConnStringKeys chooses
// between this form and the keyword/value one; parseUriKeys does the cutting and leaves host items
// with a port to splitHostPort. Pieces are split first and percent-decoded afterwards, so an
// encoded separator stays inside its value. The query comes last and overrides what the authority
// and path set. The first error ends the parse without a partial map.
constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

bool isHexGroup(std::string_view g) {
  return !g.empty() && g.size() <= 4 && std::all_of(g.begin(), g.end(), [](char c) { return hexDigitValue(c) >= 0; });
}

// Takes exactly four decimal parts of one to three digits, at most 255 and without a leading zero.
// A fourth digit stays unread and fails the next test: "1.2.3.4567" leaves "7", so the rest is not
// empty.
bool isIPv4Literal(std::string_view s) {
  int parts = 0;
  while (parts < 4) {
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) value = value * 10 + (s[n++] - '0');
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
    ++parts;
    if (parts < 4) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

}  // namespace

bool isIPv6Literal(std::string_view text) {
  int groups = 0;
  bool ellipsis = false;
  std::string_view s = text;
  if (s.substr(0, 2) == "::") {
    ellipsis = true;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (!s.empty()) {
    std::size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      if (!isIPv4Literal(part)) return false;
      groups += 2;
      s = {};
      break;
    }
    if (!isHexGroup(part)) return false;
    ++groups;
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(colon + 1);
    // A second colon here is a "::" inside or at the end of the address. Only one is allowed,
    // since two would leave the length of each gap undetermined. "1::" leaves an empty rest and is
    // valid.
    if (!s.empty() && s[0] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a trailing single ':'
    }
  }
  return ellipsis ? groups < 8 : groups == 8;
}

bool isUriForm(std::string_view text) {
  return std::any_of(std::begin(kSchemes), std::end(kSchemes), [&](std::string_view p) { return text.starts_with(p); });
}

std::optional<std::string> uriPercentDecode(std::string_view text) {
  Result<std::string> decoded = percentDecode(text);
  // libpq forbids %00: a C string would end there.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::move(decoded).value();
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view item) {
  auto fail = [&](std::string_view why) { return makeError(formatMessage("address %v: %v", item, why)); };
  std::size_t lastColon = item.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (item[0] == '[') {
    std::size_t end = item.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == item.size()) return fail("missing port in address");
    if (end + 1 != lastColon)
      return fail(item[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = item.substr(1, end - 1);
    // j and k step past the bracket pair already matched, so the searches below find only stray
    // brackets. In "[::1]:5432", end is 4 and lastColon is 5, which gives host "::1" and port
    // "5432".
    j = 1;
    k = end + 1;
  } else {
    host = item.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (item.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (item.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(item.substr(lastColon + 1))};
}

Result<SettingMap> parseUriKeys(std::string_view text) {
  SettingMap settings;
  std::string_view rest = text;
  for (std::string_view scheme : kSchemes) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }

  // The authority ends at the path or the query; the user info at its last '@', so that an
  // unencoded '@' in a password still leaves the host list intact.
  std::size_t authEnd = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = rest.substr(authEnd);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon divides the halves, so a password may hold raw colons: "u:p:q" is user "u"
    // with password "p:q".
    std::size_t colon = info.find(':');
    // Neither half is ever echoed in an error: the password may be in either.
    std::optional<std::string> user = uriPercentDecode(info.substr(0, colon));
    if (!user) return makeError("invalid percent-encoding in the user info");
    if (!user->empty()) settings["user"] = *user;
    if (colon != std::string_view::npos) {
      std::optional<std::string> password = uriPercentDecode(info.substr(colon + 1));
      if (!password) return makeError("invalid percent-encoding in the user info");
      // An empty half sets no key, which leaves the value of a source merged earlier in force.
      if (!password->empty()) settings["password"] = *password;
    }
  }

  std::string hosts, ports;
  auto append = [](std::string& list, std::string_view value) {
    if (!list.empty()) list += ',';
    list += value;
  };
  while (!authority.empty()) {
    std::size_t comma = authority.find(',');
    std::string_view item = authority.substr(0, comma);
    authority.remove_prefix(comma == std::string_view::npos ? authority.size() : comma + 1);
    if (item.empty()) continue;
    std::string host, port;
    std::string_view bare = item;
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
    // "[addr]" whole: an IPv6 address (a zone included) without a port.
    bool bracketed = item.size() >= 2 && item.front() == '[' && item.find(']') == item.size() - 1;
    // A colon alone does not prove a port: "::1:5432" is a valid IPv6 address as a whole and
    // becomes a host without one, while "[::1]:5432" fails all three tests and is split.
    if (bracketed || item.find(':') == std::string_view::npos || isIPv6Literal(bare)) {
      host = bare;
    } else {
      Result<std::pair<std::string, std::string>> split = splitHostPort(item);
      if (!split) return makeError(formatMessage("failed to split host:port in '%v', err: %s", item, split.error()));
      host = split->first;
      port = split->second;
    }
    std::optional<std::string> decodedHost = uriPercentDecode(host);
    std::optional<std::string> decodedPort = uriPercentDecode(port);
    if (!decodedHost || !decodedPort) return makeError("invalid percent-encoding in the host list");
    if (!decodedHost->empty()) append(hosts, *decodedHost);
    // A missing port leaves no placeholder, so the two lists can differ in length: "a,b:6000"
    // gives host "a,b" and port "6000".
    if (!decodedPort->empty()) append(ports, *decodedPort);
  }
  if (!hosts.empty()) settings["host"] = hosts;
  if (!ports.empty()) settings["port"] = ports;

  std::size_t query = tail.find('?');
  std::string_view path = tail.substr(0, query);
  // tail is empty or begins with '/' or '?', so a non-empty path has a slash to drop. A bare "/"
  // sets no database.
  if (!path.empty()) {
    std::optional<std::string> database = uriPercentDecode(path.substr(1));  // without its leading "/"
    if (!database) return makeError("invalid percent-encoding in the database name");
    if (!database->empty()) settings["database"] = *database;
  }
  if (query == std::string_view::npos) return settings;

  std::string_view params = tail.substr(query + 1);
  std::set<std::string, std::less<>> seen;  // a parameter given twice keeps its first value
  while (!params.empty()) {
    std::size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params.remove_prefix(amp == std::string_view::npos ? params.size() : amp + 1);
    if (param.empty()) continue;
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      // Not quoted: after a password holding a raw '&', this "parameter" is the password's tail.
      return makeError("missing key/value separator \"=\" in a query parameter");
    }
    std::optional<std::string> key = uriPercentDecode(param.substr(0, eq));
    std::optional<std::string> value = uriPercentDecode(param.substr(eq + 1));
    if (!key || !value) return makeError("invalid percent-encoding in a query parameter");
    if (key->empty()) return makeError("empty key in query parameter");
    if (*key == "dbname") *key = "database";
    if (!seen.insert(*key).second) continue;
    settings[*key] = *value;
  }
  return settings;
}

Result<SettingMap> parseConnStringKeys(std::string_view text) {
  // Covers raw NULs for both forms; uriPercentDecode refuses encoded ones. Text without a known
  // scheme, empty text included, goes to the keyword/value reader.
  if (text.find('\0') != std::string_view::npos) return makeError("the text holds a NUL character");
  if (isUriForm(text)) return parseUriKeys(text);
  return parseDsnKeys(text);
}

}  // namespace tolvane
