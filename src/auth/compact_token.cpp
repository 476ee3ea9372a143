// Splitting a compact token into its three parts and reading the header.
#include "auth/compact_token.h"

#include <optional>

#include "auth/base64url.h"
#include "auth/jose_json.h"

namespace tolvane {
namespace {

// A header member that may be absent, or else must be a string.
bool readOptionalString(const nlohmann::json& header, const char* name, std::string& out) {
  auto it = header.find(name);
  if (it == header.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<CompactToken, TokenRefusal> decodeCompactToken(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return refuse(Refusal::TooLong);
  const std::size_t dot1 = token.find('.');
  // Without a first dot, dot2 becomes npos as well, so the single npos test below refuses both no
  // dot and one dot, and the extra search refuses a third. "a.b.c" gives dot1 = 1 and dot2 = 3.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return refuse(Refusal::NotCompact);
  }
  std::optional<std::string> headerText = decodeBase64Url(token.substr(0, dot1));
  std::optional<std::string> payload = decodeBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  std::optional<std::string> signature = decodeBase64Url(token.substr(dot2 + 1));
  // An empty part decodes to an empty string and passes this test; an empty header is then refused
  // by the JSON parser.
  if (!headerText || !payload || !signature) return refuse(Refusal::NotCompact);

  std::optional<nlohmann::json> header = parseJsonObject(*headerText);
  if (!header) return refuse(Refusal::BadHeader);
  CompactToken out;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return refuse(Refusal::BadHeader);
  out.alg = alg->get<std::string>();
  if (!readOptionalString(*header, "kid", out.kid) || !readOptionalString(*header, "typ", out.typ)) {
    return refuse(Refusal::BadHeader);
  }
  // The presence of the member is enough, whatever its value.
  if (header->contains("crit")) return refuse(Refusal::CriticalHeader);
  // The signature covers the encoded text, so this part stays undecoded. It is a view: the
  // caller's token buffer must outlive the result.
  out.signingInput = token.substr(0, dot2);
  out.payload = std::move(*payload);
  out.signature = std::move(*signature);
  return out;
}

}  // namespace tolvane
