// Reading the access keys, with the start-up errors their values can cause.
#include "process/access_config.h"

#include "core/format.h"
#include "db/duration.h"

namespace tolvane {

// Gathers the access keys into one settings value and returns at the first bad one, so a caller
// gets complete settings or a single error naming the key.
Result<AccessSettings> readAccessSettings(const Config& config) {
  AccessSettings settings;
  settings.keys.secret = config.getString("JwtSecret");
  settings.keys.keyFile = config.getString("JwtKeyFile");
  settings.rules.audiences = config.getStrings("JwtAudience");
  settings.rules.issuer = config.getString("JwtIssuer");
  settings.rules.channelsClaim = config.getString("JwtChannelsClaim");
  if (settings.rules.channelsClaim.empty()) return makeError("JwtChannelsClaim must name a claim");
  const std::string leewayText = config.getString("JwtLeeway");
  Result<std::chrono::nanoseconds> leeway = parseDuration(leewayText);
  if (!leeway) return makeError(formatMessage("JwtLeeway: %s", leeway.error()));
  // The sign is tested apart from the parse, and the message quotes the text as configured, not
  // the nanosecond count.
  if (leeway->count() < 0) return makeError(formatMessage("JwtLeeway must not be negative: %q", leewayText));
  settings.rules.leeway = *leeway;
  settings.sources.cookie = config.getString("JwtCookie");
  settings.sources.queryParam = config.getBool("JwtQueryParam");
  settings.allowedOrigins = config.getStrings("AllowedOrigins");
  // Tested before the cast, since -1 as a size_t would be a huge limit; zero or less leaves
  // maxSockets at its default.
  if (std::int64_t max = config.getInt("MaxSockets"); max > 0) settings.maxSockets = static_cast<std::size_t>(max);
  return settings;
}

}  // namespace tolvane
