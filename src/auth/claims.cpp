// Claim checks in the order of their cost and of how much they say: time, issuer, audience, channels.
#include "auth/claims.h"

#include <algorithm>

namespace tolvane {
namespace {

using Json = nlohmann::json;
using Seconds = std::chrono::duration<double>;

// Half of what the clock's type holds (about 146 years on either side of 1970): a far exp
// such as 2^53 still gives a time point, without overflow.
constexpr double kLimitSeconds = std::chrono::duration_cast<Seconds>(WallClock::duration::max()).count() / 2;

WallClock::time_point timePointOf(double seconds) {
  seconds = std::clamp(seconds, -kLimitSeconds, kLimitSeconds);
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(Seconds(seconds)));
}

// A NumericDate claim: absent (true, nothing), a number (true, its value) or another type (false).
bool readDate(const Json& claims, const char* name, std::optional<double>& out) {
  auto it = claims.find(name);
  if (it == claims.end()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

bool audienceAccepted(const Json& claims, const std::vector<std::string>& accepted) {
  auto aud = claims.find("aud");
  if (aud == claims.end()) return false;
  auto isAccepted = [&](const Json& one) {
    return one.is_string() &&
           std::find(accepted.begin(), accepted.end(), one.get_ref<const std::string&>()) != accepted.end();
  };
  if (aud->is_string()) return isAccepted(*aud);
  if (!aud->is_array()) return false;
  const bool allStrings = std::all_of(aud->begin(), aud->end(), [](const Json& one) { return one.is_string(); });
  return allStrings && std::any_of(aud->begin(), aud->end(), isAccepted);
}

}  // namespace

Result<CheckedClaims, TokenRefusal> checkClaims(const Json& claims, const TokenRules& rules,
                                                WallClock::time_point now) {
  std::optional<double> exp;
  std::optional<double> nbf;
  if (!readDate(claims, "exp", exp) || !readDate(claims, "nbf", nbf)) return refuse(Refusal::BadTime);
  const double leeway = std::max(Seconds(rules.leeway).count(), 0.0);
  const double nowSeconds = std::chrono::duration_cast<Seconds>(now.time_since_epoch()).count();
  CheckedClaims out;
  if (exp) {
    if (!(nowSeconds < *exp + leeway)) return refuse(Refusal::Expired);
    out.token.expiry = timePointOf(*exp + leeway);
  }
  if (nbf) {
    if (nowSeconds < *nbf - leeway) return refuse(Refusal::NotYetValid);
    out.validFrom = timePointOf(*nbf - leeway);
  }

  if (!rules.issuer.empty()) {
    auto iss = claims.find("iss");
    if (iss == claims.end() || !iss->is_string() || iss->get_ref<const std::string&>() != rules.issuer) {
      return refuse(Refusal::IssuerRefused);
    }
  }
  if (!rules.audiences.empty() && !audienceAccepted(claims, rules.audiences)) return refuse(Refusal::AudienceRefused);

  auto channels = claims.find(rules.channelsClaim);
  if (channels == claims.end()) return refuse(Refusal::ChannelsMissing);
  if (!channels->is_array()) return refuse(Refusal::ChannelsNotList);
  out.token.patterns.reserve(channels->size());
  for (const Json& pattern : *channels) {
    if (!pattern.is_string()) return refuse(Refusal::ChannelsNotList);
    out.token.patterns.push_back(pattern.get<std::string>());
  }
  if (auto sub = claims.find("sub"); sub != claims.end() && sub->is_string())
    out.token.subject = sub->get<std::string>();
  return out;
}

}  // namespace tolvane
