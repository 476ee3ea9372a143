// URL references (RFC 3986): parsing, resolution against a base, and rendering as text.
#pragma once

#include <string>
#include <string_view>

#include "core/percent.h"
#include "core/result.h"

namespace tolvane {

// One parsed URL reference. The path is kept twice: decoded, and as written, so that a
// percent-escape such as %2F survives resolution and rendering unchanged.
struct Url {
  std::string scheme;         // lower case; empty in a relative reference
  std::string opaque;         // the text after "scheme:" when it does not begin with "/" ("mailto:x")
  bool hasAuthority = false;  // the reference held "//"
  bool hasUserinfo = false;
  std::string userinfo;  // as written, without the "@"
  std::string host;      // host and optional ":port" as written; an IPv6 literal keeps its brackets
  std::string path;      // percent-decoded
  std::string rawPath;   // as written; decodes to `path`
  bool hasQuery = false;
  std::string query;  // as written, without the "?"
  bool hasFragment = false;
  std::string fragment;  // percent-decoded, without the "#"

  // The path as it goes into URL text: rawPath with every character that a URL path
  // cannot hold percent-encoded, and its valid escapes kept as written.
  std::string escapedPath() const;
};

// Parses a URL reference. Fails, with a reason naming the text, on a control character
// (below 0x20, or 0x7F), a leading ":", a malformed percent-escape, a host character that
// a host cannot hold, a port that is not all digits, a missing "]" after an IPv6 literal,
// bad userinfo, or a reference without a scheme whose first path segment holds ":".
Result<Url> parseUrl(std::string_view text);

// Resolves ref against base (RFC 3986 section 5.2). The base path is used as it is when
// ref has an empty path; dot segments never climb above the root, and a non-empty
// resulting path always begins with "/".
Url resolveReference(const Url& base, const Url& ref);

// Removes "." and ".." segments from a path; ".." never climbs above the root, a final
// "." or ".." leaves a trailing "/", and a non-empty result begins with "/".
std::string removeDotSegments(std::string_view path);

// Renders scheme ":" "//" host, the escaped path, and "?" query when there is one. The
// userinfo and the fragment are not rendered.
std::string renderUrl(const Url& url);

// Resolves path against base and renders the result without any trailing "/". Fails with
// the parser's reason when either text does not parse.
Result<std::string> formatBaseURL(std::string_view base, std::string_view path);

// Percent-encodes a decoded path for URL text or a Location header: every byte that is
// neither unreserved, a sub-delimiter, ":", "@" nor "/" becomes %XX.
std::string escapeUrlPath(std::string_view decodedPath);

}  // namespace tolvane
