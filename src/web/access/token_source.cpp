// Finding a request's token in the sources in their fixed order, and keeping it out of logged targets.
#include "web/access/token_source.h"

#include <vector>

#include "core/ascii.h"
#include "core/percent.h"
#include "web/http/query_params.h"

namespace tolvane {
namespace {

// Looks for a token in the Authorization header, the offered subprotocols, a cookie and the query,
// in that order, and findToken returns the first hit with its source. Each from... helper returns
// nullopt when its source holds no token, which lets the search go on. An empty string counts as a
// hit and ends it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls each(element) for the elements of text split at sep, blanks trimmed, empty ones skipped;
// stops when each returns true, and returns whether one did.
template <class Each>
bool forEachElement(std::string_view text, char sep, Each each) {
  // With a comma as separator, "a, ,b" yields "a" and "b". Without a separator left, the whole
  // rest is the last element.
  while (!text.empty()) {
    const std::size_t at = text.find(sep);
    const std::string_view element = trimBlanks(text.substr(0, at));
    if (!element.empty() && each(element)) return true;
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return false;
}

std::optional<std::string> fromAuthorization(const HttpRequest& request) {
  for (std::string_view value : request.headerValues("Authorization")) {
    value = trimBlanks(value);
    const std::size_t blank = value.find(' ');
    // Another scheme, or "Bearer" with nothing after it, is skipped, so a later Authorization
    // value or the next source can still supply the token.
    if (blank == std::string_view::npos || !equalsIgnoreCase(value.substr(0, blank), "Bearer")) continue;
    return std::string(trimBlanks(value.substr(blank + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> fromSubprotocols(const HttpRequest& request) {
  // The offers of all header lines are gathered before the search, so the marker may end one line
  // and its token start the next.
  std::vector<std::string_view> offered;
  for (std::string_view value : request.headerValues("Sec-WebSocket-Protocol")) {
    forEachElement(value, ',', [&](std::string_view element) {
      offered.push_back(element);
      return false;
    });
  }
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (offered[i] != kBearerSubprotocol) continue;
    // The token is the offer right after the marker. A marker in last place gives an empty token,
    // so no later source is tried.
    return i + 1 < offered.size() ? std::string(offered[i + 1]) : std::string();
  }
  return std::nullopt;
}

std::optional<std::string> fromCookie(const HttpRequest& request, std::string_view name) {
  std::optional<std::string> found;
  for (std::string_view value : request.headerValues("Cookie")) {
    const bool hit = forEachElement(value, ';', [&](std::string_view pair) {
      // Splitting at the first equals sign keeps any others in the value: "t=ab==" gives "ab==".
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != name) return false;
      std::string_view cookie = trimBlanks(pair.substr(eq + 1));
      // The size test stops a lone quote from counting as both the opening and the closing one.
      if (cookie.size() >= 2 && cookie.front() == '"' && cookie.back() == '"')
        cookie = cookie.substr(1, cookie.size() - 2);
      found = std::string(cookie);
      return true;
    });
    if (hit) break;
  }
  return found;
}

std::optional<std::string> fromQuery(const HttpRequest& request) {
  std::optional<std::string> found;
  forEachQueryParam(request.rawQuery(), [&](const QueryParam& p) {
    // The first parameter of this name wins; the walk goes on, but later ones are ignored.
    if (found || p.name != kTokenQueryParam) return;
    Result<std::string> decoded = percentDecode(p.value);
    // A value that does not decode is kept raw, so it still counts as a presented token.
    found = decoded ? std::move(*decoded) : std::string(p.value);
  });
  return found;
}

}  // namespace

std::optional<PresentedToken> findToken(const HttpRequest& request, const TokenSourceSettings& settings) {
  if (std::optional<std::string> t = fromAuthorization(request))
    return PresentedToken{std::move(*t), TokenSource::Header};
  if (std::optional<std::string> t = fromSubprotocols(request)) {
    return PresentedToken{std::move(*t), TokenSource::Subprotocol};
  }
  // An empty name turns this source off; if searched for, it would match a pair such as "=x".
  if (!settings.cookie.empty()) {
    if (std::optional<std::string> t = fromCookie(request, settings.cookie)) {
      return PresentedToken{std::move(*t), TokenSource::Cookie};
    }
  }
  if (settings.queryParam) {
    if (std::optional<std::string> t = fromQuery(request)) return PresentedToken{std::move(*t), TokenSource::Query};
  }
  return std::nullopt;
}

}  // namespace tolvane
