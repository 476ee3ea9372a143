// channelValid: the configured Channels patterns tried in order against a requested channel name.
#include "web/patterns.h"

#include "core/config.h"
#include "web/glob.h"

namespace tolvane {

bool channelValid(std::string_view name, const std::vector<std::string>& patterns, Logger& log) {
  for (const std::string& text : patterns) {
    Result<GlobPattern> pattern = compileGlob(text);
    if (!pattern) {
      log.logf(Level::Warning, "invalid channel pattern in Channels configuration: %s", text);
      return false;
    }
    if (pattern->matches(name)) return true;
  }
  log.logf(Level::Info, "Web socket creation request invalid channel '%s'", name);
  return false;
}

bool channelValid(std::string_view name) { return channelValid(name, config().getStrings("Channels")); }

}  // namespace tolvane
