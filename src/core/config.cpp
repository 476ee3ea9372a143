// The configuration store: default table, explicit values, environment and file layers.
#include "core/config.h"

#include <cstdlib>

#include "core/ascii.h"
#include "core/value_convert.h"

namespace tolvane {
namespace {

enum class DefaultKind { Text, Integer, TextList, EmptyList, Boolean };

struct KeyDefault {
  std::string_view key;
  DefaultKind kind;
  std::string_view text;  // the text, or the one element of a list
  std::int64_t number;    // the integer, or 1 and 0 for a boolean
};

// Every key of the system with its default. A key missing here has no default layer and
// counts as unknown in a configuration file, so every key the program reads is listed.
constexpr KeyDefault kKeyDefaults[] = {
    {"DbConnection", DefaultKind::Text, "sslmode=disable", 0},
    {"HttpHost", DefaultKind::Text, "0.0.0.0", 0},
    {"HttpPort", DefaultKind::Integer, "", 7700},
    {"UrlBase", DefaultKind::Text, "", 0},
    {"AssetsPath", DefaultKind::Text, "./assets", 0},
    {"DbPoolMaxConnLifeTime", DefaultKind::Text, "1h", 0},
    {"DbPoolMaxConns", DefaultKind::Integer, "", 4},
    {"DbPoolMaxIdleConns", DefaultKind::Integer, "", 0},
    {"BasePath", DefaultKind::Text, "/", 0},
    {"Channels", DefaultKind::TextList, "*", 0},
    {"ChannelLinger", DefaultKind::Text, "5s", 0},
    {"MaxChannels", DefaultKind::Integer, "", 10000},
    {"SocketQueueLength", DefaultKind::Integer, "", 4096},
    {"SocketQueueBytes", DefaultKind::Integer, "", 1048576},
    {"ListenMode", DefaultKind::Text, "channel", 0},
    {"JwtSecret", DefaultKind::Text, "", 0},
    {"JwtKeyFile", DefaultKind::Text, "", 0},
    {"JwtAudience", DefaultKind::EmptyList, "", 0},
    {"JwtIssuer", DefaultKind::Text, "", 0},
    {"JwtChannelsClaim", DefaultKind::Text, "channels", 0},
    {"JwtLeeway", DefaultKind::Text, "30s", 0},
    {"JwtCookie", DefaultKind::Text, "", 0},
    {"JwtQueryParam", DefaultKind::Boolean, "", 0},
    {"AllowedOrigins", DefaultKind::EmptyList, "", 0},
    {"MaxSockets", DefaultKind::Integer, "", 0},
    {"CloseHandshake", DefaultKind::Boolean, "", 0},
    {"AdminAddress", DefaultKind::Text, "", 0},
};

Value defaultValue(const KeyDefault& d) {
  switch (d.kind) {
    case DefaultKind::Text: return Value(d.text);
    case DefaultKind::Integer: return Value(d.number);
    case DefaultKind::TextList: return Value(Value::List{Value(d.text)});
    case DefaultKind::EmptyList: return Value(Value::List{});
    case DefaultKind::Boolean: return Value(d.number != 0);
  }
  return Value();
}

}  // namespace

Config::Config() {
  for (const KeyDefault& d : kKeyDefaults) defaults_[lowerAscii(d.key)] = defaultValue(d);
}

std::string Config::environmentName(std::string_view key) const {
  if (!envEnabled_) return "";
  return envPrefix_ + upperAscii(key);
}

std::optional<Config::Found> Config::find(std::string_view key) const {
  std::string lowered = lowerAscii(key);
  if (auto it = explicit_.find(lowered); it != explicit_.end()) return Found{it->second, Layer::Explicit};
  if (envEnabled_) {
    // Read at each access; getenv is safe while nothing changes the environment.
    const char* env = std::getenv(environmentName(key).c_str());
    if (env != nullptr && *env != '\0') return Found{Value(std::string(env)), Layer::Environment};
  }
  // A null in the file (an empty YAML value, a JSON null) is no value: the default shows.
  if (auto it = file_.entries().find(lowered); it != file_.entries().end() && !it->second.isNull()) {
    return Found{it->second, Layer::File};
  }
  if (auto it = defaults_.find(lowered); it != defaults_.end()) return Found{it->second, Layer::Default};
  return std::nullopt;
}

std::optional<Value> Config::lookup(std::string_view key) const {
  std::optional<Found> found = find(key);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

std::string Config::sourceOf(std::string_view key) const {
  std::optional<Found> found = find(key);
  if (!found) return "";
  switch (found->layer) {
    case Layer::Explicit: return lowerAscii(key) == "dbconnection" ? "DATABASE_URL" : "the explicit value";
    case Layer::Environment: return environmentName(key);
    case Layer::File: return "the configuration file";
    case Layer::Default: return "the default";
  }
  return "";
}

std::vector<std::string_view> Config::knownKeys() {
  std::vector<std::string_view> keys;
  for (const KeyDefault& d : kKeyDefaults) keys.push_back(d.key);
  return keys;
}

std::string Config::getString(std::string_view key) const {
  auto v = lookup(key);
  return v ? valueToText(*v) : std::string();
}

std::int64_t Config::getInt(std::string_view key) const {
  auto v = lookup(key);
  return v ? valueToInt(*v) : 0;
}

std::int32_t Config::getInt32(std::string_view key) const {
  auto v = lookup(key);
  return v ? valueToInt32(*v) : 0;
}

std::vector<std::string> Config::getStrings(std::string_view key) const {
  auto v = lookup(key);
  return v ? valueToStrings(*v) : std::vector<std::string>();
}

bool Config::getBool(std::string_view key) const {
  auto v = lookup(key);
  return v && valueToBool(*v);
}

void Config::set(std::string_view key, std::string text) { explicit_[lowerAscii(key)] = Value(std::move(text)); }

void Config::enableEnvironment(std::string_view prefix) {
  envEnabled_ = true;
  envPrefix_ = prefix.empty() ? std::string() : upperAscii(prefix) + "_";
}

void Config::setFileLayer(Value tree) {
  if (!tree.isTable()) tree = Value::table();
  file_ = std::move(tree);
}

Config& config() {
  // Built on first use, so the defaults are there before any other static code reads them.
  static Config instance;
  return instance;
}

}  // namespace tolvane
