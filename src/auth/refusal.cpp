// The texts of the refusals, in the order of the enum.
#include "auth/refusal.h"

#include <array>
#include <string>

namespace tolvane {
namespace {

constexpr std::array<std::string_view, 17> kTexts{
    "token is too long",
    "token is not three base64url parts",
    "token header is not a JSON object with a string alg",
    "token header names critical extensions",
    "unsigned tokens (alg none) are refused",
    "token algorithm is not supported",
    "no key has the token's kid",
    "algorithm not allowed for this key",
    "signature does not verify",
    "token payload is not a JSON object",
    "token exp or nbf is not a number",
    "token expired",
    "token not yet valid",
    "token audience not accepted",
    "token issuer not accepted",
    "channels claim is missing",
    "channels claim is not a list of strings",
};
// This compares counts only: ChannelsNotList is 16, so 17 texts are wanted. The order is kept by
// hand, and a kind added at the end of the enum must become the one named here.
static_assert(kTexts.size() == static_cast<std::size_t>(Refusal::ChannelsNotList) + 1, "one text per refusal");

}  // namespace

// The enum value is the index, so TooLong (0) gives the first text. The view points at a literal
// and never dangles.
std::string_view refusalText(Refusal refusal) { return kTexts[static_cast<std::size_t>(refusal)]; }

TokenRefusal refuse(Refusal kind) {
  TokenRefusal r;
  // The text is copied into the Error base, so code that knows only Error can still print it.
  r.message = std::string(refusalText(kind));
  r.kind = kind;
  return r;
}

}  // namespace tolvane
