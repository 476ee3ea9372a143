// Channel access: a channel name is allowed when one of the configured glob patterns covers it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/log_limit.h"

namespace tolvane {

// The two lines a refusal writes, each kind limited: any client can ask for a refused name at will.
struct ChannelLogLimits {
  LogLimit invalidPattern{"invalid channel pattern in Channels configuration"};
  LogLimit refused{"Web socket creation request invalid channel"};
};

// How a list of patterns judges a name.
enum class PatternVerdict { Allowed, Refused, BadPattern };
struct PatternMatch {
  PatternVerdict verdict = PatternVerdict::Refused;
  std::string_view badPattern;  // BadPattern: the first pattern that does not compile (in the list)
};

// Tries the patterns in order until one fails to compile (BadPattern) or the name asked for and
// `listened`, the name the database will listen to for it, are each matched by one of them
// (Allowed); Refused when the list ends first, an empty list included. Logs nothing.
PatternMatch matchPatterns(std::string_view name, std::string_view listened, const std::vector<std::string>& patterns);

// Tries the patterns in order, on the name asked for and on `listened`, the channel the database
// will listen to for it: both must be allowed. The first pattern that fails to compile refuses the name at once,
// with the warning "invalid channel pattern in Channels configuration: %s"; the first that matches
// allows it. When none matches (an empty list included) it logs the info line
// "Web socket creation request invalid channel '%s'" and refuses. Compiles every pattern anew.
bool channelValid(std::string_view name, std::string_view listened, const std::vector<std::string>& patterns,
                  Logger& log, ChannelLogLimits& limits);

// The same for a UTF8 database (the listened name is listenedChannel(name)).
bool channelValid(std::string_view name, const std::vector<std::string>& patterns, Logger& log,
                  ChannelLogLimits& limits);

// The same under limits of this call's own, so that its line is always written.
bool channelValid(std::string_view name, const std::vector<std::string>& patterns, Logger& log = processLog());

// The same against the Channels key, read from the configuration on every call, under the
// process-wide limits.
bool channelValid(std::string_view name, std::string_view listened);
bool channelValid(std::string_view name);

}  // namespace tolvane
