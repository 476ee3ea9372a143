// URL references (RFC 3986): parsing, resolution against a base, and rendering as text.
#include "web/http/url.h"

#include <vector>

#include "core/ascii.h"
#include "core/format.h"

namespace tolvane {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return hexDigitValue(c) >= 0; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// "%" is left out on purpose: escapeUrlPath turns a literal "%" into "%25", while Url::escapedPath
// has to admit it by a separate test. "?" and "#" are out too, as they would end the path.
bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool isHighByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// The byte must arrive unsigned: a negative char shifted right would index before the start of
// kHex. A space, 0x20, splits into 2 and 0 and gives "%20".
void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Callers pass the whole reference as text, so the message shows the full input even when only one
// part is at fault.
Error parseError(std::string_view text, std::string_view reason) {
  return makeError(formatMessage("parse %q: %s", text, reason));
}

// Control characters and malformed escapes fail the whole text, whichever part holds them.
Result<void> checkCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return parseError(text, "invalid control character in URL");
    if (c != '%') continue;
    // Two characters must follow the "%". In "a%2" it stands at 1, and 1 + 2 equals the size, so
    // the test fails before text[3] is read.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      std::string_view bad = text.substr(i, 3);
      return parseError(text, formatMessage("invalid URL escape %q", bad));
    }
  }
  return {};
}

// Splits off "scheme:" when the text begins with one. A first character that cannot start
// a scheme, or any character outside the scheme alphabet before the ":", means there is none.
Result<std::string_view> takeScheme(std::string_view text, std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c != ':') return std::string_view{};
    if (i == 0) return parseError(text, "missing protocol scheme");
    std::string_view scheme = rest.substr(0, i);
    // rest moves only when a scheme was found, so otherwise the caller goes on with the text
    // intact.
    rest.remove_prefix(i + 1);
    return scheme;
  }
  return std::string_view{};
}

// The ":" is still part of the argument, which lets both no port ("") and an empty one (":") pass,
// while stray text after a bracket, as in "[::1]x", fails.
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Host characters: RFC 3986 reg-name (unreserved, sub-delimiters, escapes) plus ":" (an
// unbracketed IPv6 listen address such as "::") and raw non-ASCII bytes (names in UTF-8).
Result<void> checkHost(std::string_view text, std::string_view hostPort) {
  std::string_view name = hostPort;
  std::string_view colonPort;
  if (!hostPort.empty() && hostPort[0] == '[') {
    std::size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
    name = hostPort.substr(1, close - 1);
    colonPort = hostPort.substr(close + 1);
  } else if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits, so "::1" is checked as name ":" and port ":1".
    name = hostPort.substr(0, colon);
    colonPort = hostPort.substr(colon);
  }
  if (!validPort(colonPort)) return parseError(text, formatMessage("invalid port %q after host", colonPort));
  for (char c : name) {
    if (isUnreserved(c) || isSubDelim(c) || isHighByte(c) || c == ':' || c == '%') continue;
    std::string_view bad(&c, 1);
    return parseError(text, formatMessage("invalid character %q in host name", bad));
  }
  return {};
}

// "@" is accepted because parseUrl cuts at the last one: "a@b@h" has userinfo "a@b" and host "h".
Result<void> checkUserinfo(std::string_view text, std::string_view userinfo) {
  for (char c : userinfo) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    return parseError(text, "invalid userinfo");
  }
  return {};
}

// Sets both forms of the path together so that they stay in step. The decoding comes first because
// rawPath is moved away at the end; if it fails, path holds the raw text.
void setPath(Url& url, std::string rawPath) {
  Result<std::string> decoded = percentDecode(rawPath);
  url.path = decoded ? std::move(decoded).value() : rawPath;
  url.rawPath = std::move(rawPath);
}

}  // namespace

std::string escapeUrlPath(std::string_view decodedPath) {
  std::string out;
  out.reserve(decodedPath.size());
  for (char c : decodedPath) {
    if (isPathChar(c)) {
      out += c;
    } else {
      appendEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A raw path "/a b%2Fc" gives "/a%20b%2Fc": the space is encoded and the written escape is not
// encoded twice.
std::string Url::escapedPath() const {
  // rawPath holds only well-formed escapes (the parser checked them), so "%" stays as is.
  std::string out;
  out.reserve(rawPath.size());
  for (char c : rawPath) {
    if (isPathChar(c) || c == '%') {
      out += c;
    } else {
      appendEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  // This check has to come first: it has vetted each escape by the time the fragment's decoding
  // result is unwrapped below without a test.
  if (Result<void> checked = checkCharacters(text); !checked) return checked.error();
  Url url;
  std::string_view rest = text;
  // The fragment is cut off before anything else, so a "?" behind the "#" belongs to it: "a#b?c"
  // has fragment "b?c" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = percentDecode(rest.substr(hash + 1)).value();
    rest = rest.substr(0, hash);
  }
  Result<std::string_view> scheme = takeScheme(text, rest);
  if (!scheme) return scheme.error();
  url.scheme = lowerAscii(*scheme);
  // Cutting the query before the authority is read keeps its "/" and "@" out of the host search:
  // "//h?x@y/z" has host "h".
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // For "mailto:a?b" this leaves opaque "a" and query "b", with host and both path fields empty.
  if (!url.scheme.empty() && !rest.starts_with('/')) {
    url.opaque = std::string(rest);
    return url;
  }
  if (url.scheme.empty() && !rest.starts_with('/')) {
    // Only the first segment matters, so "a/b:c" passes.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return parseError(text, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    // The path must be taken before authority is shortened on the next line. Without a slash, as
    // in "//h", the path is empty.
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    url.hasAuthority = true;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (Result<void> ok = checkUserinfo(text, authority.substr(0, at)); !ok) return ok.error();
      url.hasUserinfo = true;
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (Result<void> ok = checkHost(text, authority); !ok) return ok.error();
    url.host = std::string(authority);
  }
  setPath(url, std::string(rest));
  return url;
}

std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return {};
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string_view> kept;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // At the root nothing is left to pop and ".." simply disappears. "/a/b/../c" keeps a and b,
    // pops b, adds c, and gives "/a/c".
    if (segment == ".." && !kept.empty()) kept.pop_back();
    if (segment != "." && segment != "..") {
      kept.push_back(segment);
    } else if (last) {
      kept.emplace_back();  // a final "." or ".." names a directory: keep the trailing "/"
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(path.size() + 1);
  // Each kept segment gets a "/" in front, so "a/b" becomes "/a/b", and an empty last segment
  // produces the trailing "/".
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out += '/';
    out += kept[i];
  }
  return out;
}

Url resolveReference(const Url& base, const Url& ref) {
  // Such a reference stands by itself: it borrows at most the scheme, and the base path plays no
  // part.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUserinfo) {
    Url out = ref;
    if (out.scheme.empty()) out.scheme = base.scheme;
    if (out.opaque.empty()) setPath(out, removeDotSegments(ref.escapedPath()));
    return out;
  }
  Url out;
  out.scheme = base.scheme;
  out.hasAuthority = base.hasAuthority;
  out.hasUserinfo = base.hasUserinfo;
  out.userinfo = base.userinfo;
  out.host = base.host;
  // The base's query returns below only for a reference with neither path nor query; its fragment
  // is not inherited at all.
  out.hasQuery = ref.hasQuery;
  out.query = ref.query;
  out.hasFragment = ref.hasFragment;
  out.fragment = ref.fragment;
  // Merging works on the escaped text, so a "%2F" is not mistaken for a segment separator.
  std::string refPath = ref.escapedPath();
  std::string merged;
  if (refPath.empty()) {
    if (!ref.hasQuery) {
      out.hasQuery = base.hasQuery;
      out.query = base.query;
    }
    if (!base.opaque.empty()) {
      out.opaque = base.opaque;
      return out;
    }
    merged = base.escapedPath();
  } else if (refPath.starts_with('/')) {
    merged = std::move(refPath);
  } else {
    // The part after the base's last "/" is dropped: "/a/b" with "../c" merges to "/a/../c" and
    // ends as "/c". A base without a path leaves just the reference, which removeDotSegments then
    // roots.
    std::string basePath = base.escapedPath();
    std::size_t slash = basePath.rfind('/');
    merged = slash == std::string::npos ? std::string{} : basePath.substr(0, slash + 1);
    merged += refPath;
  }
  setPath(out, removeDotSegments(merged));
  return out;
}

std::string renderUrl(const Url& url) {
  std::string out;
  if (!url.scheme.empty()) {
    out += url.scheme;
    out += ':';
  }
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    bool authority = !url.scheme.empty() || url.hasAuthority;
    if (authority) {
      out += "//";
      out += url.host;
    }
    std::string path = url.escapedPath();
    if (authority && !path.empty() && path[0] != '/') out += '/';
    // Without an authority, a path starting "//" would read back as one, and a relative
    // path whose first segment holds ":" as a scheme.
    if (!authority && path.starts_with("//")) out += "/.";
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (url.hasQuery) {
    out += '?';
    out += url.query;
  }
  return out;
}

Result<std::string> formatBaseURL(std::string_view base, std::string_view path) {
  Result<Url> baseUrl = parseUrl(base);
  if (!baseUrl) return baseUrl.error();
  Result<Url> pathUrl = parseUrl(path);
  if (!pathUrl) return pathUrl.error();
  std::string text = renderUrl(resolveReference(*baseUrl, *pathUrl));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace tolvane
