// The admin routes: methods, status and body of each page.
#include "web/admin/admin_routes.h"

#include <memory>
#include <optional>
#include <string>

#include "web/admin/metrics_page.h"
#include "web/admin/probes.h"
#include "web/admin/prom_text.h"
#include "web/http/router.h"

namespace tolvane {
namespace {

using StatePtr = std::shared_ptr<const AdminState>;

constexpr unsigned kServiceUnavailable = 503;
constexpr unsigned kMethodNotAllowed = 405;

// False (with the 405 written) for any method but GET and HEAD.
bool readOnly(const HttpRequest& request, HttpResponse& response) {
  if (request.method() == "GET" || request.method() == "HEAD") return true;
  response.setStatus(kMethodNotAllowed);
  response.setHeader("Allow", "GET, HEAD");
  response.setContentType("text/plain; charset=utf-8");
  response.write("405 method not allowed\n");
  return false;
}

// A probe's answer: never cached, plain text, the reason as its one line.
void probeAnswer(HttpResponse& response, const std::optional<std::string>& problem, std::string_view fine) {
  response.setHeader("Cache-Control", "no-store");
  response.setContentType("text/plain; charset=utf-8");
  // Only a problem sets a status here; a fine answer keeps the one the response already has.
  if (problem) response.setStatus(kServiceUnavailable);
  // Both arms become a string_view, so the reason is viewed in place; the caller's optional lives
  // until this call has returned.
  response.write(problem ? *problem : fine);
  response.write("\n");
}

// The state comes by value so that the coroutine's frame shares ownership of it: renderMetrics
// takes only a reference and suspends while it holds it.
asio::awaitable<void> metrics(StatePtr state, HttpRequest& request, HttpResponse& response) {
  if (!readOnly(request, response)) co_return;
  response.setHeader("Cache-Control", "no-store");
  response.setContentType(std::string(kPrometheusTextType));
  response.write(co_await renderMetrics(*state));
}

asio::awaitable<void> healthz(StatePtr state, HttpRequest& request, HttpResponse& response) {
  if (!readOnly(request, response)) co_return;
  probeAnswer(response, notHealthyReason(*state), "ok");
}

asio::awaitable<void> readyz(StatePtr state, HttpRequest& request, HttpResponse& response) {
  if (!readOnly(request, response)) co_return;
  // The reason is awaited before probeAnswer runs, so no header or status is written while the
  // check is pending.
  probeAnswer(response, co_await notReadyReason(*state), "ready");
}

template <auto Page>
Handler bind(const StatePtr& state) {
  // Page is fixed at compile time and only the state is captured. Request and response pass by
  // reference, so both must outlive the returned awaitable.
  return [state](HttpRequest& request, HttpResponse& response) { return Page(state, request, response); };
}

}  // namespace

Handler buildAdminRoutes(AdminState state) {
  // The three handlers share this one const AdminState, which lives as long as a handler or a
  // running page holds it.
  auto shared = std::make_shared<const AdminState>(std::move(state));
  const RouteEntry table[] = {
      {"/metrics", bind<metrics>(shared)},
      {"/healthz", bind<healthz>(shared)},
      {"/readyz", bind<readyz>(shared)},
  };
  return buildRouteTable("/", table);
}

}  // namespace tolvane
