// Why a token was refused: a kind and its short text, which never holds any part of the token.
#pragma once

#include <string_view>

#include "core/result.h"

namespace tolvane {

enum class Refusal {
  TooLong,          // over kMaxTokenBytes
  NotCompact,       // not three base64url parts
  BadHeader,        // the header is no JSON object with a string alg (or kid, typ of another type)
  CriticalHeader,   // the header names extensions that must be understood ("crit")
  AlgNone,          // an unsigned token
  AlgUnsupported,   // an algorithm this server does not verify
  UnknownKid,       // no key has the token's kid, and no key goes without one
  KeyMismatch,      // no key fits the token's algorithm
  BadSignature,     // the signature does not verify with any key that fits
  BadPayload,       // the signed payload is no JSON object
  BadTime,          // exp or nbf is not a number
  Expired,          // exp, with the leeway, is past
  NotYetValid,      // nbf, with the leeway, is still ahead
  AudienceRefused,  // aud is missing or names none of the accepted audiences
  IssuerRefused,    // iss is missing or not the accepted issuer
  ChannelsMissing,  // no channels claim
  ChannelsNotList,  // the channels claim is not a list of strings
};

// A fixed text: "token expired", "signature does not verify", ...
std::string_view refusalText(Refusal refusal);

// A refusal as an error value; its message is refusalText(kind).
struct TokenRefusal : Error {
  Refusal kind;
};

TokenRefusal refuse(Refusal kind);

}  // namespace tolvane
