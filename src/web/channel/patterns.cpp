// channelValid: the configured Channels patterns tried in order against a requested channel name.
#include "web/channel/patterns.h"

#include "core/config.h"
#include "web/channel/glob.h"
#include "web/channel/listened_name.h"

namespace tolvane {

// The patterns must allow the channel the database will listen to as well as the name
// asked for. LISTEN drops NUL bytes and the server cuts names past 63 bytes of the database's
// encoding, so under the pattern "*_public" the name of a 63-byte channel followed by "_public"
// would otherwise listen to that 63-byte channel, which no pattern allows. For every name the database
// keeps unchanged the two are one and the same, and this is the plain ordered match.
PatternMatch matchPatterns(std::string_view name, std::string_view listened, const std::vector<std::string>& patterns) {
  bool nameAllowed = false;
  bool listenedAllowed = listened == name;
  for (const std::string& text : patterns) {
    Result<GlobPattern> pattern = compileGlob(text);
    if (!pattern) return PatternMatch{PatternVerdict::BadPattern, text};
    nameAllowed = nameAllowed || pattern->matches(name);
    listenedAllowed = listenedAllowed || pattern->matches(listened);
    if (nameAllowed && listenedAllowed) return PatternMatch{PatternVerdict::Allowed, {}};
  }
  return PatternMatch{};
}

bool channelValid(std::string_view name, std::string_view listened, const std::vector<std::string>& patterns,
                  Logger& log, ChannelLogLimits& limits) {
  const PatternMatch match = matchPatterns(name, listened, patterns);
  if (match.verdict == PatternVerdict::Allowed) return true;
  if (match.verdict == PatternVerdict::BadPattern) {
    logLimited(limits.invalidPattern, log, Level::Warning, "invalid channel pattern in Channels configuration: %s",
               match.badPattern);
    return false;
  }
  logLimited(limits.refused, log, Level::Info, "Web socket creation request invalid channel '%s'", name);
  return false;
}

bool channelValid(std::string_view name, const std::vector<std::string>& patterns, Logger& log,
                  ChannelLogLimits& limits) {
  return channelValid(name, listenedChannel(name), patterns, log, limits);
}

bool channelValid(std::string_view name, const std::vector<std::string>& patterns, Logger& log) {
  ChannelLogLimits fresh;
  return channelValid(name, patterns, log, fresh);
}

bool channelValid(std::string_view name, std::string_view listened) {
  static ChannelLogLimits limits;
  return channelValid(name, listened, config().getStrings("Channels"), processLog(), limits);
}

bool channelValid(std::string_view name) { return channelValid(name, listenedChannel(name)); }

}  // namespace tolvane
