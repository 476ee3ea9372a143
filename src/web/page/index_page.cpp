// The index page handler: public WebSocket base URL, channel list, template read from disk.
#include "web/page/index_page.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/format.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "web/page/template.h"

namespace tolvane {

// Answers a request with the index page: requestIndexHTML gathers the settings, renderIndexPage
// derives the WebSocket base URL, and loadIndexTemplate then reads and parses the page from disk
// again for that request. The URL is settled first, so a bad one gets its error status even when
// the template is missing too. Between requests these functions keep nothing but the limiter of
// one warning.
std::string indexTemplatePath(const std::string& assetsPath) { return assetsPath + "/index.html"; }

Result<Template> loadIndexTemplate(const std::string& assetsPath) {
  std::string path = indexTemplatePath(assetsPath);
  // Opening a stream need not set errno; without this reset an older failure's code could be
  // reported. If it is still 0 afterwards, ENOENT is named instead.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return makeError(formatMessage("open %s: %s", path, std::strerror(errno != 0 ? errno : ENOENT)));
  std::ostringstream text;
  // An empty file sets the fail bit on text, not the bad bit on in, so it passes the next check
  // and parses as an empty page.
  text << in.rdbuf();
  if (in.bad()) return makeError(formatMessage("read %s: %s", path, std::strerror(errno != 0 ? errno : EIO)));
  Result<Template> page = parseTemplate(std::move(text).str());
  if (!page) return makeError(formatMessage("parse %s: %s", path, page.errorText()));
  return page;
}

RequestUrlInfo requestUrlInfo(const HttpRequest& request) {
  RequestUrlInfo info;
  info.host = request.host();
  info.forwarded = request.headerValues("Forwarded");
  info.xForwardedHost = request.header("X-Forwarded-Host");
  info.xForwardedProto = request.header("X-Forwarded-Proto");
  return info;
}

void renderIndexPage(const HttpRequest& request, const IndexPageSettings& settings, HttpResponse& response) {
  Result<std::string> baseUrl = serverWsBase(requestUrlInfo(request), settings.urlBase, settings.basePath);
  if (!baseUrl) {
    // With UrlBase set nothing of the request is used, so only the configuration can be at fault.
    bool configured = !settings.urlBase.empty();
    // Static, so all requests share one limit on this warning rather than each starting its own.
    static LogLimit unparsable("index page: public URL does not parse");  // a client's Host can be at fault
    logLimited(unparsable, Level::Warning, "index page: public URL does not parse: %s", baseUrl.error());
    response.setStatus(configured ? 500 : 400);
    response.setContentType("text/plain; charset=utf-8");
    response.setHeader("X-Content-Type-Options", "nosniff");
    if (configured) {
      response.write("public URL of this server is misconfigured\n");
    } else {
      response.write("public URL from the request does not parse: " + baseUrl.errorText() + "\n");
    }
    return;
  }
  // Moves the string out of baseUrl, so this has to stay below the error branch, which still reads
  // it.
  IndexFields fields{std::move(baseUrl).value(), joinText(settings.channels, ", "),
                     settings.tokensRequired ? "true" : "false"};
  Result<Template> page = loadIndexTemplate(settings.assetsPath);
  if (!page) return;  // the empty page, without a line per request: start-up warns about it
  // The whole template has parsed by now, so a malformed one cannot leave half a page in the body.
  page->render(fields, response.body());
}

asio::awaitable<void> requestIndexHTML(HttpRequest& request, HttpResponse& response) {
  Logger& log = processLog();
  if (log.enabled(Level::Trace)) log.write(Level::Trace, "requestIndexHTML", {{"event", "request"}, {"topic", "root"}});
  const Config& cfg = config();
  IndexPageSettings settings{cfg.getString("AssetsPath"), cfg.getStrings("Channels"), cfg.getString("UrlBase"),
                             cfg.getString("BasePath"),
                             !cfg.getString("JwtSecret").empty() || !cfg.getString("JwtKeyFile").empty()};
  renderIndexPage(request, settings, response);
  co_return;
}

}  // namespace tolvane
