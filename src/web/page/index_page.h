// The index page handler: the page template from the assets directory, rendered per request.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "web/http/http_types.h"
#include "web/page/public_url.h"
#include "web/page/template.h"

namespace tolvane {

// The configuration the page is built from, read anew for every request.
struct IndexPageSettings {
  std::string assetsPath;
  std::vector<std::string> channels;
  std::string urlBase;
  std::string basePath;
  bool tokensRequired = false;
};

// "<assetsPath>/index.html", the page template's file.
std::string indexTemplatePath(const std::string& assetsPath);
// Reads and parses the page template; fails with the step, the file and the reason.
Result<Template> loadIndexTemplate(const std::string& assetsPath);

// The parts of a request that decide its public URL; views into request.
RequestUrlInfo requestUrlInfo(const HttpRequest& request);

// Renders "<assetsPath>/index.html" into the response body with BaseURL, Channels and
// TokensRequired, leaving
// status and content type to the server's defaults. A missing, unreadable or malformed
// template leaves the response untouched (200, empty body). A public URL that does not
// parse is answered with 400 when the request's headers are at fault and with 500 when
// the configured UrlBase is, and logged at warning level.
void renderIndexPage(const HttpRequest& request, const IndexPageSettings& settings, HttpResponse& response);

// The handler of the base path and of index.html under it; any method.
asio::awaitable<void> requestIndexHTML(HttpRequest& request, HttpResponse& response);

}  // namespace tolvane
