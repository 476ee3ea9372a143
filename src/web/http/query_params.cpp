// Query parameter splitting and the redaction of one parameter in a request target.
#include "web/http/query_params.h"

#include "core/percent.h"

namespace tolvane {

// Walks a query by offsets, so that a caller can splice the original text around a value. The loop
// also runs when start equals the size, so an empty query or a final "&" yields one empty
// parameter. redactQueryParam() relies on the values coming in ascending order to rebuild the
// target in one pass.
void forEachQueryParam(std::string_view query, const std::function<void(const QueryParam&)>& each) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view param = query.substr(start, end - start);
    const std::size_t eq = param.find('=');
    const std::size_t valueStart = eq == std::string_view::npos ? end : start + eq + 1;
    each(QueryParam{param.substr(0, eq), query.substr(valueStart, end - valueStart), valueStart, end});
    start = end + 1;
  }
}

std::string redactQueryParam(std::string_view target, std::string_view name) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::string(target);
  const std::string_view query = target.substr(mark + 1);
  std::string out(target.substr(0, mark + 1));
  std::size_t copied = 0;
  forEachQueryParam(query, [&](const QueryParam& p) {
    if (p.value.empty()) return;
    Result<std::string> decoded = percentDecode(p.name);
    if (!decoded || *decoded != name) return;
    out.append(query.substr(copied, p.valueStart - copied)).append("REDACTED");
    // Hiding t in "/s?a=1&t=xy": "a=1&t=" is copied up to offset 6, "REDACTED" follows, and
    // copying resumes at 8.
    copied = p.valueEnd;
  });
  out.append(query.substr(copied));
  return out;
}

}  // namespace tolvane
