// Where a WebSocket request carries its token: the Authorization header, the subprotocol pair, a cookie, the query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http/http_types.h"

namespace tolvane {

enum class TokenSource { Header, Subprotocol, Cookie, Query };

// JwtCookie and JwtQueryParam: the two sources that are off unless configured.
struct TokenSourceSettings {
  std::string cookie;       // the cookie's name; empty: cookies are not looked at
  bool queryParam = false;  // whether the query parameter access_token is looked at
};

// The subprotocol that announces a token as the next one ("bearer, <token>").
inline constexpr std::string_view kBearerSubprotocol = "bearer";
// The query parameter that carries a token when JwtQueryParam is on.
inline constexpr std::string_view kTokenQueryParam = "access_token";

struct PresentedToken {
  std::string token;
  TokenSource source;
};

// The token of the first source that holds one, in this order: "Authorization: Bearer <token>"
// (the scheme in any letter case; another scheme is no token); the Sec-WebSocket-Protocol
// element after "bearer" (empty when "bearer" is the last one, which the verifier refuses); the
// cookie named by settings.cookie; the query parameter access_token, percent-decoded. A source
// that holds a token ends the search, valid or not, so a bad header token is never made up for
// by a cookie. Nothing when no source holds one.
std::optional<PresentedToken> findToken(const HttpRequest& request, const TokenSourceSettings& settings);

}  // namespace tolvane
