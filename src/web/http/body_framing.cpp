// Request body framing: the transfer codings of a request read as one list and judged.
#include "web/http/body_framing.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/ascii.h"

namespace tolvane {
namespace {

constexpr unsigned kBadRequest = 400;
constexpr unsigned kNotImplemented = 501;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated list, blanks around them removed; empty elements are skipped,
// as a list's recipient must.
void appendListElements(std::string_view value, std::vector<std::string_view>& out) {
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view element = trimBlanks(value.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// A coding's name: the token before its parameters.
std::string_view codingName(std::string_view coding) { return trimBlanks(coding.substr(0, coding.find(';'))); }

}  // namespace

unsigned bodyFramingStatus(std::span<const HeaderField> fields, unsigned version, bool parserChunked) {
  bool hasLength = false;
  bool hasCodings = false;
  bool emptyField = false;
  std::vector<std::string_view> codings;  // filled only for the rare request that has any
  for (const HeaderField& field : fields) {
    if (equalsIgnoreCase(field.name, "Content-Length")) hasLength = true;
    if (!equalsIgnoreCase(field.name, "Transfer-Encoding")) continue;
    hasCodings = true;
    std::size_t before = codings.size();
    appendListElements(field.value, codings);
    emptyField = emptyField || codings.size() == before;
  }
  if (!hasCodings) return 0;
  // Two framings in one request, or one that HTTP/1.0 does not have: a proxy may read either.
  if (hasLength || version < 11) return kBadRequest;
  // A field without a coding may be read as no Transfer-Encoding at all by a proxy that looks at
  // one field only. And only a final, plain "chunked" tells where the body ends ("chunked" takes
  // no parameters).
  if (emptyField || codings.empty() || !equalsIgnoreCase(codings.back(), "chunked")) return kBadRequest;
  codings.pop_back();
  for (std::string_view coding : codings) {
    std::string_view name = codingName(coding);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return kBadRequest;
    if (equalsIgnoreCase(name, "chunked")) return kBadRequest;  // applied twice
  }
  if (!codings.empty()) return kNotImplemented;
  // The parser decides how the body is read: it must have seen the same final "chunked".
  return parserChunked ? 0 : kBadRequest;
}

}  // namespace tolvane
