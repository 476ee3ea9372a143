// Finding, reading and decoding the configuration file, and the loading step of start-up.
#include "core/config_file.h"

#include <cstdlib>

#include "core/decoders/decoders.h"
#include "core/file_access.h"
#include "core/format.h"
#include "core/log.h"

namespace tolvane {
namespace {

// Turns a file choice into the file layer of a Config. makeFileChoice either keeps a named path or
// builds the list of directories to search; readConfigFile then settles the file and its format,
// reads it and hands the text to a decoder; loadConfiguration stores the resulting table and logs
// the outcome. The choice must be recorded before loading: a default ConfigFileChoice has neither
// path nor directories, so loading with it finds nothing.
struct FormatName {
  std::string_view extension;
  ConfigFormat format;
};

// Serves only paths named outright; the search walks kConfigExtensions instead. A new extension
// needs an entry here to be accepted by name and one there to be searched for.
constexpr FormatName kFormats[] = {
    {"json", ConfigFormat::Json},
    {"toml", ConfigFormat::Toml},
    {"yaml", ConfigFormat::Yaml},
    {"yml", ConfigFormat::Yaml},
    {"properties", ConfigFormat::Properties},
    {"props", ConfigFormat::Properties},
    {"prop", ConfigFormat::Properties},
    {"hcl", ConfigFormat::Hcl},
    {"tfvars", ConfigFormat::Hcl},
    {"dotenv", ConfigFormat::Dotenv},
    {"env", ConfigFormat::Dotenv},
    {"ini", ConfigFormat::Ini},
};

std::string joinDirectories(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& d : dirs) {
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

}  // namespace

std::optional<ConfigFormat> formatForExtension(std::string_view extension) {
  for (const FormatName& f : kFormats) {
    if (f.extension == extension) return f.format;
  }
  return std::nullopt;
}

// Only the last component counts, so "/etc/app.d/conf" has no extension, while ".env" gives "env"
// and is decoded as dotenv. The result is a view into path and must not outlive its text.
std::string_view pathExtension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return last.substr(dot + 1);
}

Result<Value> decodeConfig(ConfigFormat format, std::string_view text) {
  switch (format) {
    case ConfigFormat::Json: return decodeJson(text);
    case ConfigFormat::Toml: return decodeToml(text);
    case ConfigFormat::Yaml: return decodeYaml(text);
    case ConfigFormat::Properties: return decodeProperties(text);
    case ConfigFormat::Hcl: return decodeHcl(text);
    case ConfigFormat::Dotenv: return decodeDotenv(text);
    case ConfigFormat::Ini: return decodeIni(text);
  }
  return makeError("unknown format");
}

// Keeps a stack of components: a name is pushed, and ".." pops the name before it. "/a/../../b"
// gives "/b", since nothing lies above the root, and "../a/./../b" gives "../b". The work is
// purely textual, so symbolic links are not looked at.
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // After the last component this makes pos size + 1, which ends the loop, also for an empty
    // path.
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps the ".." it cannot resolve
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string absolutePath(std::string_view path, std::string_view cwd) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  return cleanPath(std::string(cwd) + "/" + std::string(path));
}

ConfigFileChoice makeFileChoice(std::string_view configFlag, std::string_view cwd,
                                const std::vector<std::string_view>& directories) {
  ConfigFileChoice choice;
  if (!configFlag.empty()) {
    choice.path = std::string(configFlag);
    return choice;
  }
  for (std::string_view dir : directories) {
    // Without a cwd, joining would turn "./config" into "/config", a different directory, so the
    // path stays relative. With cwd "/" both "./config" and "/config" become "/config", and the
    // second is dropped below.
    std::string absolute = cwd.empty() ? cleanPath(dir) : absolutePath(dir, cwd);
    bool seen = false;
    for (const std::string& d : choice.directories) seen = seen || d == absolute;
    if (!seen) choice.directories.push_back(std::move(absolute));
  }
  return choice;
}

std::optional<std::string> findConfigFile(const ConfigFileChoice& choice) {
  for (const std::string& dir : choice.directories) {
    // The root already ends in a slash; joining it like the others would give "//tolvane".
    std::string stem = dir == "/" ? "/" + choice.baseName : dir + "/" + choice.baseName;
    for (std::string_view ext : kConfigExtensions) {
      std::string candidate = stem + "." + std::string(ext);
      if (existsAndIsNoDirectory(candidate)) return candidate;
    }
    if (existsAndIsNoDirectory(stem)) return stem;
  }
  return std::nullopt;
}

Result<ConfigFileOutcome> readConfigFile(const ConfigFileChoice& choice) {
  ConfigFileOutcome outcome;
  ConfigFormat format = ConfigFormat::Toml;  // a searched file is always TOML, whatever its name
  if (choice.path.empty()) {
    auto found = findConfigFile(choice);
    if (!found) return outcome;  // NotFound
    outcome.path = *found;
  } else {
    std::string_view ext = pathExtension(choice.path);
    auto byExtension = formatForExtension(ext);
    // Decided before the file is opened, so an unknown extension gives Unsupported even when the
    // path does not exist.
    if (!byExtension) {
      outcome.kind = ConfigFileOutcome::Kind::Unsupported;
      outcome.type = std::string(ext);
      return outcome;
    }
    format = *byExtension;
    outcome.path = choice.path;
  }
  auto content = readWholeFile(outcome.path);
  if (!content) return content.error();
  auto tree = decodeConfig(format, *content);
  if (!tree) return makeError(formatMessage("While parsing config: %s", tree.error()));
  outcome.kind = ConfigFileOutcome::Kind::Loaded;
  outcome.tree = std::move(tree).value();
  return outcome;
}

void prepareConfigFile(std::string_view configFlag) {
  config().setFileChoice(makeFileChoice(configFlag, currentDirectory()));
}

void loadConfiguration(Config& target) {
  const char* url = std::getenv("DATABASE_URL");
  if (url != nullptr && *url != '\0') {
    // Stored as an explicit value, so it outranks a DbConnection in the file loaded afterwards; an
    // empty variable counts as unset. The log line names only the variable, as such a URL can
    // carry a password.
    target.set("DbConnection", url);
    logInfo("Using database connection info from environment variable DATABASE_URL");
  }
  auto outcome = readConfigFile(target.fileChoice());
  // logFatal ends the process, so outcome holds a value from here on.
  if (!outcome) logFatal("Configuration file error: %s", outcome.error());
  switch (outcome->kind) {
    case ConfigFileOutcome::Kind::Loaded:
      target.setFileLayer(std::move(outcome->tree));
      logInfo("Using config file: %s", outcome->path);
      return;
    case ConfigFileOutcome::Kind::NotFound:
      logDebug("No configuration file named %q found in: %s", target.fileChoice().baseName,
               joinDirectories(target.fileChoice().directories));
      return;
    case ConfigFileOutcome::Kind::Unsupported: logDebug("Unsupported configuration type %q", outcome->type); return;
  }
}

void loadConfiguration() { loadConfiguration(config()); }

}  // namespace tolvane
