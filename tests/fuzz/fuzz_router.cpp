// Fuzz target: path cleaning and route matching; input is "base path\npath".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http/router.h"
#include "web/http/url.h"

// Takes the text before the first newline as the base path and the rest as the path, cleans that
// path, asks a table of three routes for a decision and aborts where the two disagree. Without a
// newline the base is "/" and the whole input is the path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view basePath = newline == std::string_view::npos ? std::string_view("/") : input.substr(0, newline);
  std::string_view path = newline == std::string_view::npos ? input : input.substr(newline + 1);

  std::string clean = tolvane::cleanUrlPath(path);
  if (tolvane::cleanUrlPath(clean) != clean) std::abort();
  if (clean.empty() || clean.front() != '/') std::abort();

  tolvane::RouteTable table(basePath);
  for (std::string_view own : {"/", "/index.html", "/listen/{channel}"}) {
    if (!table.addRoute(own).ok()) std::abort();
  }
  tolvane::RouteDecision decision = table.decide(path);
  using Kind = tolvane::RouteDecision::Kind;
  switch (decision.kind) {
    // A redirect where cleaning changed nothing would send the client back to the URL it had just
    // asked for.
    case Kind::CleanRedirect:
      if (decision.location != clean || clean == path) std::abort();
      break;
    case Kind::SlashRedirect:
    case Kind::Handle:
    case Kind::NotFound:
      // Of these three outcomes, only NotFound may be given for a path that is not clean.
      if (decision.kind != Kind::NotFound && clean != path) std::abort();
      break;
  }
  // Route 2 is the third one added, "/listen/{channel}", whose value must be a single non-empty
  // segment.
  if (decision.kind == Kind::Handle && decision.route == 2) {
    if (decision.value.empty() || decision.value.find('/') != std::string::npos) std::abort();
  }
  if (!decision.location.empty()) {
    tolvane::Result<std::string> back = tolvane::percentDecode(tolvane::escapeUrlPath(decision.location));
    if (!back.ok() || *back != decision.location) std::abort();
    if (tolvane::cleanUrlPath(decision.location) != decision.location) std::abort();
  }
  return 0;
}
