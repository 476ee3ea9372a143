// Configuration: the keys with their defaults, the four layers and the typed reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/value.h"

namespace tolvane {

// Where the configuration file comes from: one path named on the command line, or a search.
struct ConfigFileChoice {
  std::string path;                      // from --config; empty means search
  std::string baseName = "tolvane";      // for the search
  std::vector<std::string> directories;  // absolute, cleaned, without duplicates
};

// The settings of the process. Written only on the main thread during start-up; afterwards
// only read, from any thread, without a lock. The reads never fail: a value that does not
// convert gives the empty result of the read (empty text, 0, empty list).
class Config {
 public:
  // A configuration holding only the built-in defaults.
  Config();

  std::string getString(std::string_view key) const;
  std::int64_t getInt(std::string_view key) const;
  std::int32_t getInt32(std::string_view key) const;
  std::vector<std::string> getStrings(std::string_view key) const;
  // A boolean, a number (not 0) or a truth value in text ("true", "on", "1", ...); false otherwise.
  bool getBool(std::string_view key) const;

  // The value a read would convert, from the first layer that has one; empty when none has.
  std::optional<Value> lookup(std::string_view key) const;
  // Where lookup finds a key's value, for messages: "DATABASE_URL", "TL_HTTPPORT", "the
  // configuration file", "the default"; empty when no layer has one.
  std::string sourceOf(std::string_view key) const;

  // Every key of the system, spelled as documented ("HttpPort"). A key must be listed in the
  // defaults table to be known: the start-up warning about unknown keys compares against it.
  static std::vector<std::string_view> knownKeys();
  // The top-level entries of the configuration file, keys lower-cased as stored.
  const Value::Table& fileEntries() const { return file_.entries(); }

  // The explicit value of a key; it wins over every other layer.
  void set(std::string_view key, std::string text);
  // Turns on the environment layer: a key is read from PREFIX_KEY, both upper-cased.
  void enableEnvironment(std::string_view prefix);
  // The decoded configuration file; only its top-level keys are seen. A non-table clears it.
  void setFileLayer(Value tree);

  void setFileChoice(ConfigFileChoice choice) { fileChoice_ = std::move(choice); }
  const ConfigFileChoice& fileChoice() const { return fileChoice_; }

  // The environment variable name of a key, or empty while the environment layer is off.
  std::string environmentName(std::string_view key) const;

 private:
  enum class Layer { Explicit, Environment, File, Default };
  struct Found {
    Value value;
    Layer layer;
  };
  std::optional<Found> find(std::string_view key) const;

  Value::Table explicit_;
  Value::Table defaults_;
  Value file_ = Value::table();
  std::string envPrefix_;
  bool envEnabled_ = false;
  ConfigFileChoice fileChoice_;
};

// The process-wide configuration, with the defaults in place from program start.
Config& config();

}  // namespace tolvane
