// Origin, socket slot and token, checked in that order before a listen request's channel is.
#include "web/ws/admission.h"

#include <string>

#include "core/log.h"

namespace tolvane {

// Leaves the response complete, so the caller only has to return. Without a token the challenge is
// bare and reason goes unread; with one, the same reason goes into both header and body, so the
// client sees it word for word.
void writeTokenRefusal(HttpResponse& response, bool tokenGiven, std::string_view reason) {
  response.setStatus(401);
  response.setContentType("text/plain; charset=utf-8");
  if (!tokenGiven) {
    response.setHeader("WWW-Authenticate", "Bearer");
    response.write(kTokenRequiredBody);
    return;
  }
  response.setHeader("WWW-Authenticate",
                     "Bearer error=\"invalid_token\", error_description=\"" + std::string(reason) + "\"");
  response.write("invalid token: ");
  response.write(reason);
  response.write("\n");
}

std::optional<Admission> admitRequest(Access* access, std::string_view channel, const HttpRequest& request,
                                      HttpResponse& response) {
  Admission admitted;
  // Nothing is checked here: the caller gets an Admission with a null slot and a null token, not
  // nullopt.
  if (access == nullptr) return admitted;
  if (!access->originAllowed(request)) {
    logDebug("refusing web socket for channel '%s': origin not allowed", channel);
    response.setStatus(403);
    response.write(kOriginRefusedBody);
    return std::nullopt;
  }
  // Taken only after the origin passed, so a refused origin uses no place. From here on admitted
  // owns the slot, and a refusal below destroys it by returning nullopt.
  admitted.slot = access->sockets().tryTake();
  if (!admitted.slot) {
    response.setStatus(503);
    response.write(kTooManySocketsBody);
    return std::nullopt;
  }
  // A token sent anyway is not looked at, and admitted.token stays null.
  if (!access->tokensRequired()) return admitted;

  const std::optional<PresentedToken> presented = findToken(request, access->sources());
  if (!presented) {
    logDebug("refusing web socket for channel '%s': no token", channel);
    writeTokenRefusal(response, false, {});
    return std::nullopt;
  }
  TokenResult verified = access->verifier().verify(presented->token, WallClock::now());
  if (!verified) {
    logDebug("refusing web socket for channel '%s': %s", channel, verified.error().message);
    writeTokenRefusal(response, true, verified.error().message);
    return std::nullopt;
  }
  admitted.token = std::move(*verified);
  admitted.bearerSubprotocol = presented->source == TokenSource::Subprotocol;
  return admitted;
}

}  // namespace tolvane
