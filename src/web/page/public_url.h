// The public scheme, host and WebSocket base URL of this server as a client sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tolvane {

// What of a request decides its public URL.
struct RequestUrlInfo {
  std::string_view host{};                            // the Host header, or the host of an absolute target
  std::vector<std::string_view> forwarded{};          // every Forwarded field value, in the order received
  std::optional<std::string_view> xForwardedHost{};   // the first X-Forwarded-Host field value
  std::optional<std::string_view> xForwardedProto{};  // the first X-Forwarded-Proto field value
};

// "scheme://host": urlBase unchanged when it is not empty; else the first "proto" and
// "host" of the Forwarded fields when they parse and hold both; else the Host (trailing
// "/" removed) and "http", overridden by X-Forwarded-Host and X-Forwarded-Proto.
std::string serverURLHost(const RequestUrlInfo& request, std::string_view urlBase);

// basePath resolved against serverURLHost, without trailing "/".
Result<std::string> serverURLBase(const RequestUrlInfo& request, std::string_view urlBase, std::string_view basePath);

// serverURLBase with its scheme replaced by "ws" (this server speaks plain HTTP only, so never
// "wss"): the public WebSocket base URL, never ending with "/".
Result<std::string> serverWsBase(const RequestUrlInfo& request, std::string_view urlBase, std::string_view basePath);

}  // namespace tolvane
