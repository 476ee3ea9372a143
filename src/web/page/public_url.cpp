// The public scheme, host and WebSocket base URL of this server as a client sees it.
#include "web/page/public_url.h"

#include "core/format.h"
#include "web/http/url.h"
#include "web/page/forwarded.h"

namespace tolvane {

std::string serverURLHost(const RequestUrlInfo& request, std::string_view urlBase) {
  if (!urlBase.empty()) return std::string(urlBase);
  std::string_view scheme = "http";
  std::string_view host = request.host;
  while (host.ends_with('/')) host.remove_suffix(1);
  if (!request.forwarded.empty()) {
    // Either both come from the Forwarded fields or nothing of them is used.
    Result<ForwardedParams> params = parseForwarded(request.forwarded);
    if (params) {
      auto hosts = params->find("host");
      auto protos = params->find("proto");
      if (hosts != params->end() && protos != params->end()) {
        return formatMessage("%v://%v", protos->second.front(), hosts->second.front());
      }
    }
  }
  if (request.xForwardedHost) host = *request.xForwardedHost;
  if (request.xForwardedProto) scheme = *request.xForwardedProto;
  return formatMessage("%v://%v", scheme, host);
}

Result<std::string> serverURLBase(const RequestUrlInfo& request, std::string_view urlBase, std::string_view basePath) {
  return formatBaseURL(serverURLHost(request, urlBase), basePath);
}

Result<std::string> serverWsBase(const RequestUrlInfo& request, std::string_view urlBase, std::string_view basePath) {
  Result<std::string> base = serverURLBase(request, urlBase, basePath);
  if (!base) return base.error();
  Result<Url> url = parseUrl(*base);
  if (!url) return url.error();
  url->scheme = "ws";  // whatever scheme was found
  return renderUrl(*url);
}

}  // namespace tolvane
