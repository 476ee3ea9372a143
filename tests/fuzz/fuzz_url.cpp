// Fuzz target for the URL parser, resolver and renderer: a newline splits base from path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http/url.h"

namespace {

// Rendering is stable: what a parsed URL renders to parses again and renders the same.
void checkRoundTrip(const tolvane::Url& url) {
  const std::string once = tolvane::renderUrl(url);
  tolvane::Result<tolvane::Url> again = tolvane::parseUrl(once);
  if (!again.ok()) std::abort();
  if (tolvane::renderUrl(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view base = input.substr(0, newline);
  const std::string_view path = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  tolvane::Result<tolvane::Url> baseUrl = tolvane::parseUrl(base);
  tolvane::Result<tolvane::Url> pathUrl = tolvane::parseUrl(path);
  if (baseUrl.ok()) checkRoundTrip(*baseUrl);
  if (baseUrl.ok() && pathUrl.ok()) {
    const tolvane::Url resolved = tolvane::resolveReference(*baseUrl, *pathUrl);
    checkRoundTrip(resolved);
    // Dot segments are gone from a resolved path that has an authority.
    const std::string p = resolved.escapedPath();
    if (resolved.opaque.empty() && (p.find("/./") != std::string::npos || p.find("/../") != std::string::npos)) {
      std::abort();
    }
    tolvane::Result<std::string> formatted = tolvane::formatBaseURL(base, path);
    if (!formatted.ok() || (!formatted->empty() && formatted->back() == '/')) std::abort();
    if (!tolvane::parseUrl(*formatted).ok()) std::abort();
  } else if (tolvane::formatBaseURL(base, path).ok()) {
    std::abort();
  }

  // Encoding a decoded path and decoding it again gives it back.
  tolvane::Result<std::string> decoded = tolvane::percentDecode(tolvane::escapeUrlPath(input));
  if (!decoded.ok() || *decoded != input) std::abort();
  return 0;
}
