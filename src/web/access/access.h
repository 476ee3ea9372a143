// Who may open a WebSocket: the token check, the Origin allow-list and the socket limit, as configured.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "auth/token_verifier.h"
#include "core/result.h"
#include "web/access/socket_limit.h"
#include "web/access/token_source.h"
#include "web/channel/glob.h"
#include "web/http/http_types.h"

namespace tolvane {

// The access keys as read from the configuration (see process/access_config.h).
struct AccessSettings {
  KeySources keys;  // tokens are required when either is set
  TokenRules rules;
  TokenSourceSettings sources;
  std::vector<std::string> allowedOrigins;  // glob patterns; empty: any origin
  std::size_t maxSockets = 0;               // 0: no limit
};

// Made once at start-up and shared by every event loop; every member is thread-safe.
class Access {
 public:
  // Loads the keys (when a key setting is set) and compiles the origin patterns; an error is
  // for a fatal start-up line ("JwtKeyFile \"/etc/k.pem\": ...", "AllowedOrigins: pattern ...").
  static Result<std::shared_ptr<Access>> create(AccessSettings settings);

  // Whether a request needs a valid token.
  bool tokensRequired() const { return verifier_ != nullptr; }
  // Only when tokensRequired().
  const TokenVerifier& verifier() const { return *verifier_; }
  const TokenSourceSettings& sources() const { return settings_.sources; }

  // True without an Origin header (not a browser), or when every Origin value matches one of
  // the AllowedOrigins patterns, or when none are set.
  bool originAllowed(const HttpRequest& request) const;

  SocketLimit& sockets() { return sockets_; }

  // Reads the key files again (SIGHUP). Without tokens there is nothing to reload: false.
  // Otherwise true, with the outcome in `outcome` (on an error the keys in use stay).
  bool reloadKeys(Result<void>& outcome);

 private:
  explicit Access(AccessSettings settings);

  AccessSettings settings_;
  std::unique_ptr<TokenVerifier> verifier_;
  std::vector<GlobPattern> origins_;
  SocketLimit sockets_;
};

}  // namespace tolvane
