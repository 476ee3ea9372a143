// The claims of a verified token judged against the configured rules, and what they grant.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/refusal.h"

namespace tolvane {

using WallClock = std::chrono::system_clock;

// The rules from the configuration (JwtAudience, JwtIssuer, JwtChannelsClaim, JwtLeeway).
struct TokenRules {
  std::vector<std::string> audiences;                          // empty: aud is not checked
  std::string issuer;                                          // empty: iss is not checked
  std::string channelsClaim = "channels";                      // the claim that holds the channel patterns
  std::chrono::nanoseconds leeway = std::chrono::seconds(30);  // allowed clock skew for exp and nbf
};

// What a valid token grants.
struct VerifiedToken {
  // The channels claim: glob patterns in the Channels dialect, not yet compiled (that and the
  // match are the web floor's); a channel needs one of them and a Channels pattern to match.
  std::vector<std::string> patterns;
  // From this instant the token is refused: its exp plus the leeway. None without exp.
  std::optional<WallClock::time_point> expiry;
  // The sub claim when it is a string, for debug lines about the socket.
  std::optional<std::string> subject;
};

struct CheckedClaims {
  VerifiedToken token;
  std::optional<WallClock::time_point> validFrom;  // nbf less the leeway; none without nbf
};

// exp and nbf (NumericDate: any JSON number, fractions allowed) against `now` with the leeway:
// valid while now < exp + leeway and from nbf - leeway on; both are optional. Then iss when an
// issuer is configured (a string equal to it), aud when audiences are (a string or a list of
// strings naming one of them), and the channels claim, which must be present as a list of
// strings (an empty list is valid and grants nothing).
Result<CheckedClaims, TokenRefusal> checkClaims(const nlohmann::json& claims, const TokenRules& rules,
                                                WallClock::time_point now);

}  // namespace tolvane
