// HTTP request and response: target splitting, header lookup, route variables, take-over.
#include "web/http/http_types.h"

#include "core/ascii.h"
#include "core/percent.h"

namespace tolvane {
namespace {

// Builds the request object that handlers read and keeps the small lists behind headers and route
// variables. HttpRequest::create() sorts the target into "*", a plain path, an absolute URL or a
// CONNECT authority, then splits off the query and decodes the path. The lookups are linear scans
// that return views into the object's own strings, so a view must not outlive the object or a
// change to the entry it came from. takeOver() needs the session's hook to be installed first, and
// it succeeds once.
bool isSchemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of "scheme:" at the start of text, or 0 when text does not begin with one.
std::size_t schemeLength(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') return i > 0 ? i + 1 : 0;
    if (!isSchemeChar(text[i], i == 0)) return 0;
  }
  return 0;
}

}  // namespace

Result<HttpRequest> HttpRequest::create(std::string method, std::string target, unsigned version,
                                        std::vector<HeaderField> fields) {
  HttpRequest request;
  std::string_view rest = target;
  if (rest == "*") {
    request.path_ = "*";
  } else if (rest.empty() || rest.front() != '/') {
    std::size_t scheme = schemeLength(rest);
    if (scheme > 0 && rest.substr(scheme, 2) == "//") {
      // Absolute form: the authority names the host, the rest is path and query.
      rest.remove_prefix(scheme + 2);
      std::size_t end = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, end);
      std::size_t at = authority.rfind('@');
      request.targetHost_ = std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    } else if (method == "CONNECT" && !rest.empty()) {
      request.targetHost_ = std::string(rest);
      rest = {};
    } else {
      return makeError("invalid request target");
    }
  }
  if (request.path_.empty()) {
    // The split comes before the decoding, so an escaped question mark stays in the path:
    // "/a%3Fb?c" has the path "/a?b" and the query "c".
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
      request.hasQuery_ = true;
      request.rawQuery_ = std::string(rest.substr(question + 1));
      rest = rest.substr(0, question);
    }
    Result<std::string> decoded = percentDecode(rest);
    if (!decoded) return makeError("invalid percent-escape in request target");
    request.path_ = std::move(decoded).value();
  }
  // rest is a view into target, so target may be moved from only now that path, query and host
  // have been copied out.
  request.method_ = std::move(method);
  request.target_ = std::move(target);
  request.version_ = version;
  request.fields_ = std::move(fields);
  return request;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const HeaderField& field : fields_) {
    if (equalsIgnoreCase(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpRequest::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const HeaderField& field : fields_) {
    if (equalsIgnoreCase(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

std::string_view HttpRequest::host() const {
  if (!targetHost_.empty()) return targetHost_;
  return header("Host").value_or(std::string_view{});
}

std::string_view HttpRequest::var(std::string_view name) const {
  for (const auto& [key, value] : vars_) {
    if (key == name) return value;
  }
  return {};
}

// Overwrites an existing entry, which keeps names unique; var() returns the first match and would
// otherwise go on giving the old value.
void HttpRequest::setVar(std::string name, std::string value) {
  for (auto& [key, old] : vars_) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

Result<TakenConnection> HttpRequest::takeOver() {
  if (takenOver_) return makeError("http: connection has already been taken over");
  if (!takeOverHook_) return makeError("http: request has no connection to take over");
  // Set before the hook runs: a second call then fails above, and the session, which checks
  // takenOver() after the handler, leaves the released stream alone.
  takenOver_ = true;
  return takeOverHook_();
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers_, [&](const HeaderField& field) { return equalsIgnoreCase(field.name, name); });
  headers_.push_back(HeaderField{std::string(name), std::move(value)});
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const HeaderField& field : headers_) {
    if (equalsIgnoreCase(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

}  // namespace tolvane
