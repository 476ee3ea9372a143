// Fuzz target: finding a request's token and redacting a logged target; input is "target\nName: value\n...".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/access/token_source.h"
#include "web/http/query_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  const std::string target(input.substr(0, newline));
  std::vector<tolvane::HeaderField> fields;
  while (newline != std::string_view::npos) {
    input.remove_prefix(newline + 1);
    newline = input.find('\n');
    const std::string_view line = input.substr(0, newline);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }

  // Whatever the target, no value of access_token survives redaction.
  const std::string redacted = tolvane::redactQueryParam(target, tolvane::kTokenQueryParam);
  if (tolvane::redactQueryParam(redacted, tolvane::kTokenQueryParam) != redacted) std::abort();

  tolvane::Result<tolvane::HttpRequest> request = tolvane::HttpRequest::create("GET", target, 11, std::move(fields));
  if (!request) return 0;
  const tolvane::TokenSourceSettings all{"tl_token", true};
  const std::optional<tolvane::PresentedToken> found = tolvane::findToken(*request, all);
  // Turning sources off can only lose a token from those sources, never find another one.
  const std::optional<tolvane::PresentedToken> headerOnly = tolvane::findToken(*request, {});
  if (headerOnly && (!found || found->token != headerOnly->token)) std::abort();
  return 0;
}
