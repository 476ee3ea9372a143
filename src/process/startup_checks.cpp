// Start-up checks of the configuration: unknown keys, broken patterns, the page template, the port.
#include "process/startup_checks.h"

#include <optional>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "core/closest_name.h"
#include "core/config.h"
#include "core/format.h"
#include "core/log.h"
#include "core/value_convert.h"
#include "web/channel/glob.h"
#include "web/http/url.h"
#include "web/page/index_page.h"

namespace tolvane {
namespace {

// Checks the shared configuration at start-up and logs what the server cannot use. The three
// helpers behind warnAboutConfiguration only warn and let the start go on, while requireListenPort
// and servingUrl treat a bad value as fatal. reportBoundPort needs the bound listener, because it
// passes the real port to servingUrl.
void warnAboutUnknownKeys(const Config& cfg) {
  const std::vector<std::string_view> known = Config::knownKeys();
  for (const auto& [key, value] : cfg.fileEntries()) {
    bool isKnown = false;
    // Only the known name is lowered. The key is compared as it stands, so it matches only if
    // fileEntries gives it in lower case.
    for (std::string_view name : known) isKnown = isKnown || lowerAscii(name) == key;
    if (isKnown) continue;
    // A table is a common slip: keys put under a [section] are never read.
    std::string hint = value.isTable() ? "; only keys at the top level, before any table, are read" : "";
    // A close known name replaces the table hint, so a table whose name resembles a key gets the
    // spelling hint alone.
    if (std::optional<std::string_view> meant = closestName(key, known))
      hint = formatMessage("; did you mean '%s'?", *meant);
    logWarning("Configuration file key '%s' is unknown and ignored%s", key, hint);
  }
}

void warnAboutPatterns(const Config& cfg) {
  for (const std::string& pattern : cfg.getStrings("Channels")) {
    Result<GlobPattern> compiled = compileGlob(pattern);
    if (compiled) continue;
    logWarning("Channel pattern '%s' does not compile (%s): it refuses every channel no earlier pattern allows",
               pattern, compiled.error());
  }
}

void warnAboutPageTemplate(const Config& cfg) {
  Result<Template> page = loadIndexTemplate(cfg.getString("AssetsPath"));
  if (!page) logWarning("Page template cannot be loaded, so the index page is empty: %s", page.error());
}

// A value as a message shows it: a text in quotes, so that blanks show.
std::string describeValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text: return formatMessage("%q", value.text());
    case Value::Kind::List: return "a list";
    case Value::Kind::Table: return "a table";
    default: return valueToText(value);
  }
}

}  // namespace

std::string servingUrl(std::int64_t port) {
  std::string start = "http://" + config().getString("HttpHost") + ":" + std::to_string(port);
  Result<std::string> url = formatBaseURL(start, config().getString("BasePath"));
  if (!url) logFatal("%s", url.error());
  return *url;
}

void warnAboutConfiguration() {
  const Config& cfg = config();
  warnAboutUnknownKeys(cfg);
  warnAboutPatterns(cfg);
  warnAboutPageTemplate(cfg);
}

void requireListenPort() {
  std::optional<Value> port = config().lookup("HttpPort");
  // A missing value passes. For a present one the test is whether it converts, not what it
  // converts to, so 0 passes too.
  if (!port || valueAsInt(*port)) return;
  logFatal("HttpPort must be a port number from 0 to 65535, not %s (from %s)", describeValue(*port),
           config().sourceOf("HttpPort"));
}

void reportBoundPort(const boost::asio::ip::tcp::endpoint& bound) {
  if (config().getInt("HttpPort") != 0) return;
  std::string address = bound.address().to_string();
  // Brackets keep the colons of an IPv6 address apart from the port: ::1 on port 8080 is shown as
  // [::1]:8080.
  if (bound.address().is_v6()) address = "[" + address + "]";
  // The URL takes the port from the endpoint, since HttpPort itself still reads 0.
  logInfo("HttpPort is 0, so the system picked port %d: listening on %s:%d, serving HTTP at %s/",
          static_cast<std::int64_t>(bound.port()), address, static_cast<std::int64_t>(bound.port()),
          servingUrl(bound.port()));
}

}  // namespace tolvane
