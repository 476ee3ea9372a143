// The route table as a server's handler: its routes and the answers of the table itself.
#include <cassert>
#include <memory>

#include "web/http/router.h"
#include "web/http/url.h"
#include "web/page/template_escape.h"

namespace tolvane {
namespace {

// Turns a route table into a single handler that redirects, answers 404 or runs the handler of the
// matched route. buildRouteTable() fills templates and handlers side by side, then shares them
// read-only among requests. For each request routeRequest() asks the table for a decision and acts
// on it.
constexpr unsigned kMovedPermanently = 301;
constexpr unsigned kNotFound = 404;

// The handler at index i belongs to the table's route i, so both must grow together and in the
// same order.
struct Routes {
  RouteTable table;
  std::vector<Handler> handlers;  // by route index
};

// The path was decoded, so it is escaped again; the query is still as received and is appended
// unchanged. hasQuery() keeps the bare "?" of "/a?".
std::string locationFor(const HttpRequest& request, std::string_view decodedPath) {
  std::string location = escapeUrlPath(decodedPath);
  if (request.hasQuery()) {
    location += '?';
    location += request.rawQuery();
  }
  return location;
}

// routes is taken by value, so the coroutine frame itself keeps the table and handlers alive while
// a handler is suspended.
asio::awaitable<void> routeRequest(std::shared_ptr<const Routes> routes, HttpRequest& request, HttpResponse& response) {
  RouteDecision decision = routes->table.decide(request.path());
  switch (decision.kind) {
    case RouteDecision::Kind::CleanRedirect:
      response.setHeader("Location", locationFor(request, decision.location));
      response.setStatus(kMovedPermanently);
      co_return;
    case RouteDecision::Kind::SlashRedirect: {
      std::string location = locationFor(request, decision.location);
      bool get = request.method() == "GET";
      if (get || request.method() == "HEAD") response.setContentType("text/html; charset=utf-8");
      if (get) {
        std::string body = "<a href=\"";
        // Escaping for a URL is not escaping for HTML: the location may carry the raw query, whose
        // "&" or quotes need this second step inside the attribute.
        escapeHtml(body, location);
        body += "\">Moved Permanently</a>.\n\n";
        response.write(body);
      }
      response.setHeader("Location", std::move(location));
      response.setStatus(kMovedPermanently);
      co_return;
    }
    case RouteDecision::Kind::Handle: {
      const std::string& name = routes->table.routes()[decision.route].varName;
      if (!name.empty()) request.setVar(name, std::move(decision.value));
      co_await routes->handlers[decision.route](request, response);
      co_return;
    }
    case RouteDecision::Kind::NotFound:
      response.setContentType("text/plain; charset=utf-8");
      response.setHeader("X-Content-Type-Options", "nosniff");
      response.setStatus(kNotFound);
      response.write("404 page not found\n");
      co_return;
  }
}

}  // namespace

Handler buildRouteTable(std::string_view basePath, std::span<const RouteEntry> entries) {
  auto routes = std::make_shared<Routes>(Routes{RouteTable(basePath), {}});
  for (const RouteEntry& entry : entries) {
    // The call stands outside the assert, since an assert's expression is not evaluated when
    // NDEBUG is defined.
    Result<std::size_t> added = routes->table.addRoute(entry.ownTemplate);
    assert(added.ok() && "the built-in route templates are well formed");
    (void)added;
    routes->handlers.push_back(entry.handler);
  }
  // Copies of the handler share one table through the pointer, and each call passes its own
  // reference on to the coroutine.
  return [routes = std::shared_ptr<const Routes>(std::move(routes))](HttpRequest& request, HttpResponse& response) {
    return routeRequest(routes, request, response);
  };
}

// Under the base "/app" these become "/app/", "/app/index.html" and "/app/listen/{channel}", and a
// request for "/app" is redirected to "/app/".
Handler buildRoutes(std::string_view basePath, Handler index, Handler listen) {
  const RouteEntry table[] = {
      {"/", index},
      {"/index.html", index},
      {"/listen/{channel}", std::move(listen)},
  };
  return buildRouteTable(basePath, table);
}

}  // namespace tolvane
