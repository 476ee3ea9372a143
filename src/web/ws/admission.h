// The access checks of a listen request that come before its channel check: Origin, MaxSockets, the token.
#pragma once

#include <optional>
#include <string_view>

#include "auth/token_verifier.h"
#include "web/access/access.h"
#include "web/http/http_types.h"

namespace tolvane {

// The bodies of the refusals of the access checks.
inline constexpr std::string_view kTooManySocketsBody = "too many sockets\n";
inline constexpr std::string_view kOriginRefusedBody = "origin not allowed\n";
inline constexpr std::string_view kTokenRequiredBody = "token required\n";
// The reason of the 401 for a token whose channels claim holds a pattern that does not compile.
inline constexpr std::string_view kBadGrantPattern = "channels claim holds a pattern that does not compile";

// What a request that passed the access checks takes along.
struct Admission {
  SocketSlot slot;                 // its place under MaxSockets; null without access
  VerifiedTokenPtr token;          // what its token grants; null when tokens are not required
  bool bearerSubprotocol = false;  // the token came as the "bearer" subprotocol: the 101 names it
};

// In order: the Origin (403 kOriginRefusedBody), a socket slot (503 kTooManySocketsBody, the
// warning at most once a second), the token when tokens are required (401). A refusal writes the
// answer and a debug line, and gives nothing. access may be null: every request is admitted.
std::optional<Admission> admitRequest(Access* access, std::string_view channel, const HttpRequest& request,
                                      HttpResponse& response);

// The 401 answer: WWW-Authenticate "Bearer", with error="invalid_token" and the reason as its
// error_description when a token was given (RFC 6750 section 3), and a one-line plain-text body
// ("token required", or "invalid token: " and the reason). The reason never holds the token.
void writeTokenRefusal(HttpResponse& response, bool tokenGiven, std::string_view reason);

}  // namespace tolvane
