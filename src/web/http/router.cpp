// Route table: cleaning, templates and the decision for one path; pure functions of the path.
#include "web/http/router.h"

#include "core/config_file.h"

namespace tolvane {

// Decides from a decoded path alone whether to redirect, to run a route or neither.
// makePathTemplate() cuts a template into head, variable and tail and records its final slash
// apart. RouteTable::decide() first insists on a clean path, then tries the routes in the order
// added, and the first match wins. Matching tolerates a wrong final slash, which decide() then
// turns into a redirect. The prefix gets exactly one leading slash: "app/" and "//app/" both give
// "/app/", and an empty base gives "/".
std::string routePrefix(std::string_view basePath) {
  std::size_t start = basePath.find_first_not_of('/');
  if (start == std::string_view::npos) return "/";
  std::string prefix(1, '/');
  prefix.append(basePath.substr(start));
  return prefix;
}

std::string cleanUrlPath(std::string_view path) {
  // Every path is rooted first; the lexical cleaning is the file-path one, which never
  // climbs above the root; a final "/" of the request survives it.
  std::string rooted;
  rooted.reserve(path.size() + 1);
  rooted += '/';
  rooted.append(path);
  std::string out = cleanPath(rooted);
  // The root is left out because it already ends in its slash; "//" would differ from "/" and make
  // decide() redirect the root again and again.
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
  return out;
}

Result<PathTemplate> makePathTemplate(std::string_view prefix, std::string_view ownTemplate) {
  PathTemplate tmpl;
  // Drops the prefix's final slashes, since a template brings its own leading one: "/app/" becomes
  // "/app". For "/" the search gives npos, and npos + 1 wraps to 0, leaving an empty prefix.
  std::string full = std::string(prefix.substr(0, prefix.find_last_not_of('/') + 1));
  std::size_t open = ownTemplate.find('{');
  std::size_t close = ownTemplate.find('}');
  if (open == std::string_view::npos) {
    if (close != std::string_view::npos) return makeError("route template has a '}' without '{'");
    tmpl.head = full + std::string(ownTemplate);
  } else {
    if (close == std::string_view::npos || close < open) return makeError("route template has an unclosed '{'");
    std::string_view name = ownTemplate.substr(open + 1, close - open - 1);
    std::string_view after = ownTemplate.substr(close + 1);
    if (name.empty() || name.find('{') != std::string_view::npos) return makeError("route variable has no name");
    if (after.find_first_of("{}") != std::string_view::npos) return makeError("route template has two variables");
    tmpl.head = full + std::string(ownTemplate.substr(0, open));
    tmpl.varName = std::string(name);
    tmpl.tail = std::string(after);
  }
  // The final slash sits in the tail when there is a variable, else in the head. The template "/"
  // under the prefix "/" leaves an empty head with trailingSlash set.
  std::string& last = tmpl.varName.empty() ? tmpl.head : tmpl.tail;
  if (!last.empty() && last.back() == '/') {
    tmpl.trailingSlash = true;
    last.pop_back();
  }
  return tmpl;
}

TemplateMatch matchTemplate(const PathTemplate& tmpl, std::string_view path) {
  if (!path.starts_with(tmpl.head)) return {};
  std::string_view rest = path.substr(tmpl.head.size());
  if (tmpl.varName.empty()) {
    // A surplus "/" still counts as a match, so that decide() can redirect "/index.html/" rather
    // than miss the route.
    return {rest.empty() || rest == "/", {}};
  }
  // The variable holds no "/", so the rest is value + tail, or value + tail + "/"; the
  // longer value is tried first.
  for (std::size_t slash = 0; slash < 2; ++slash) {
    // The + 1 demands a value of at least one character and keeps the subtraction below from
    // wrapping. For "/listen/{channel}" and "/listen/ab/" the rest is "ab/": the first pass
    // refuses "ab/" for its slash, the second yields "ab".
    if (rest.size() < tmpl.tail.size() + slash + 1) continue;
    std::size_t valueLength = rest.size() - tmpl.tail.size() - slash;
    std::string_view value = rest.substr(0, valueLength);
    std::string_view after = rest.substr(valueLength);
    if (value.find('/') != std::string_view::npos) continue;
    if (after.substr(0, tmpl.tail.size()) != tmpl.tail) continue;
    if (slash == 1 && after.back() != '/') continue;
    return {true, std::string(value)};
  }
  return {};
}

RouteTable::RouteTable(std::string_view basePath) : prefix_(routePrefix(basePath)) {}

Result<std::size_t> RouteTable::addRoute(std::string_view ownTemplate) {
  Result<PathTemplate> tmpl = makePathTemplate(prefix_, ownTemplate);
  if (!tmpl) return tmpl.error();
  routes_.push_back(std::move(tmpl).value());
  // Routes are only appended, so the index stays valid as a key into the caller's list of
  // handlers.
  return routes_.size() - 1;
}

RouteDecision RouteTable::decide(std::string_view decodedPath) const {
  RouteDecision decision;
  std::string clean = cleanUrlPath(decodedPath);
  // This comes before any matching, so the templates see only paths that cleaning leaves
  // unchanged.
  if (clean != decodedPath) {
    decision.kind = RouteDecision::Kind::CleanRedirect;
    decision.location = std::move(clean);
    return decision;
  }
  if (!decodedPath.starts_with(prefix_)) return decision;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    TemplateMatch match = matchTemplate(routes_[i], decodedPath);
    if (!match.matched) continue;
    bool pathSlash = decodedPath.ends_with('/');
    // The first matching template settles the slash: if the path disagrees, decide() redirects at
    // once and later routes are not tried.
    if (pathSlash != routes_[i].trailingSlash) {
      decision.kind = RouteDecision::Kind::SlashRedirect;
      decision.location = std::string(decodedPath);
      if (pathSlash) {
        decision.location.pop_back();
      } else {
        decision.location += '/';
      }
      return decision;
    }
    decision.kind = RouteDecision::Kind::Handle;
    decision.route = i;
    decision.value = std::move(match.value);
    return decision;
  }
  return decision;
}

}  // namespace tolvane
