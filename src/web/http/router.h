// Route table: path cleaning, template matching under the route prefix, and the redirects.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/http_types.h"

namespace tolvane {

// "/" followed by basePath without its leading "/" characters: "" and "/" give "/",
// "events" and "/events" give "/events", "//events/" gives "/events/".
std::string routePrefix(std::string_view basePath);

// The canonical form of a decoded path: a leading "/", runs of "/" reduced to one, "."
// segments removed, ".." segments removed with the segment before them (never above the
// root), and a final "/" kept when the path had one and the result is not "/".
std::string cleanUrlPath(std::string_view path);

// A path template: literal text with at most one variable "{name}", which matches one or
// more characters other than "/". A final "/" of the template is optional in the path, and a
// template without one also matches the path with one "/" appended.
struct PathTemplate {
  std::string head;            // literal text before the variable (all of it when there is none)
  std::string varName;         // empty when the template has no variable
  std::string tail;            // literal text after the variable
  bool trailingSlash = false;  // the template ended with "/", which head or tail no longer holds
};

// prefix is taken literally; ownTemplate may hold one "{name}". Fails on a stray "{" or "}",
// an empty name, or a second variable.
Result<PathTemplate> makePathTemplate(std::string_view prefix, std::string_view ownTemplate);

struct TemplateMatch {
  bool matched = false;
  std::string value;  // the text the variable matched
};
TemplateMatch matchTemplate(const PathTemplate& tmpl, std::string_view path);

// What the route table does with one decoded path.
struct RouteDecision {
  enum class Kind {
    CleanRedirect,  // 301 to location, empty body
    SlashRedirect,  // 301 to location, which differs from the path in its final "/"
    Handle,         // route `route` answers, with its variable's value in `value`
    NotFound,
  };
  Kind kind = Kind::NotFound;
  std::string location;  // decoded path, for the redirects
  std::size_t route = 0;
  std::string value;
};

class RouteTable {
 public:
  explicit RouteTable(std::string_view basePath);

  // Adds a route under the prefix; its full template is the prefix without its trailing "/"
  // characters followed by ownTemplate. Returns the route's index.
  Result<std::size_t> addRoute(std::string_view ownTemplate);

  // Cleaning first; then the routes in the order added, the first whose full template the
  // path matches (and which lies under the prefix) wins.
  RouteDecision decide(std::string_view decodedPath) const;

  const std::vector<PathTemplate>& routes() const { return routes_; }

 private:
  std::string prefix_;
  std::vector<PathTemplate> routes_;
};

// One route of a table: its own template (see RouteTable::addRoute) and its handler.
struct RouteEntry {
  std::string_view ownTemplate;
  Handler handler;
};

// A server's request handler: the routes in the order given (their templates well formed), and
// for every other path the cleaning and trailing-slash redirects or 404.
Handler buildRouteTable(std::string_view basePath, std::span<const RouteEntry> entries);

// The public server's request handler: "/" and "/index.html" under the route prefix are answered by
// index, "/listen/{channel}" by listen with the variable "channel" set; everything else by
// the cleaning and trailing-slash redirects or 404.
Handler buildRoutes(std::string_view basePath, Handler index, Handler listen);

}  // namespace tolvane
