// JSON objects as JOSE reads them: a token's header and claims, a JWK Set.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tolvane {

// The JSON object `text` holds, or nothing when it is not valid JSON (UTF-8 included), not an
// object, or when any object in it names a member twice. Duplicates are refused rather than
// resolved (RFC 7515 section 4 and RFC 7519 section 4 allow either): two readers that pick
// different copies of {"alg":"RS256","alg":"none"} would see two different tokens. Never throws.
std::optional<nlohmann::json> parseJsonObject(std::string_view text);

}  // namespace tolvane
