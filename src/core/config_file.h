// The configuration file: preparation (named or searched), finding, reading and decoding,
// and the loading step of start-up with its log lines.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "core/value.h"

namespace tolvane {

enum class ConfigFormat { Json, Toml, Yaml, Properties, Hcl, Dotenv, Ini };

// The extensions tried by the search, in order; a name without extension is tried last.
inline constexpr std::array<std::string_view, 12> kConfigExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini"};
inline constexpr std::array<std::string_view, 3> kConfigSearchDirectories = {"./config", "/config", "/etc"};

// The format of an extension written exactly in lower case, or nothing.
std::optional<ConfigFormat> formatForExtension(std::string_view extension);
// The text after the last "." of the last path component; empty when there is none.
std::string_view pathExtension(std::string_view path);
Result<Value> decodeConfig(ConfigFormat format, std::string_view text);

// Lexical cleaning: repeated "/" and "." elements removed, ".." resolved; "" becomes ".".
std::string cleanPath(std::string_view path);
// The path made absolute against cwd (when relative) and cleaned.
std::string absolutePath(std::string_view path, std::string_view cwd);

// The file choice for a --config value: that path unchanged, or, when empty, a search of
// the directories made absolute against cwd, cleaned and without duplicates.
ConfigFileChoice makeFileChoice(std::string_view configFlag, std::string_view cwd,
                                const std::vector<std::string_view>& directories = {kConfigSearchDirectories.begin(),
                                                                                    kConfigSearchDirectories.end()});

// The first candidate of the search that exists and is not a directory: in each directory
// in turn, the base name with each extension in order, then the base name alone.
std::optional<std::string> findConfigFile(const ConfigFileChoice& choice);

struct ConfigFileOutcome {
  enum class Kind { Loaded, NotFound, Unsupported };
  Kind kind = Kind::NotFound;
  std::string path;  // Loaded: the file's path as found or as given
  std::string type;  // Unsupported: the extension, possibly empty
  Value tree;        // Loaded: the decoded table
};

// Finds, reads and decodes the file of a choice. A file that cannot be read gives the
// system's reason; one that cannot be decoded gives "While parsing config: " and the reason.
Result<ConfigFileOutcome> readConfigFile(const ConfigFileChoice& choice);

// Start-up, preparation part two: records the file choice in config() (cwd of the process).
void prepareConfigFile(std::string_view configFlag);

// Start-up, loading: DATABASE_URL as the explicit DbConnection, then the file layer. Logs each
// outcome; an unreadable or undecodable file is a fatal line and ends the process.
void loadConfiguration(Config& target);
void loadConfiguration();

}  // namespace tolvane
