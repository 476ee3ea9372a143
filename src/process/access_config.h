// The access keys of the configuration (Jwt*, AllowedOrigins, MaxSockets) read into the web floor's settings.
#pragma once

#include "core/config.h"
#include "core/result.h"
#include "web/access/access.h"

namespace tolvane {

// Reads JwtSecret, JwtKeyFile, JwtAudience, JwtIssuer, JwtChannelsClaim, JwtLeeway, JwtCookie,
// JwtQueryParam, AllowedOrigins and MaxSockets. Fails on a JwtLeeway that is no duration (or is
// negative) and on an empty JwtChannelsClaim; a MaxSockets below 1 means no limit.
Result<AccessSettings> readAccessSettings(const Config& config);

}  // namespace tolvane
