// Built-in defaults and PG* variables: the two lowest sources of connection settings.
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "db/pg_environment.h"

namespace tolvane {
namespace {

// Builds the two lowest layers of connection settings as key/value maps. One layer holds fixed
// values plus file paths derived from the account's folders; the other is filled from a table that
// maps variables to setting keys. Both read variables through PgEnvironment::variable, so an empty
// variable leaves its key out instead of setting it to an empty value. That matters because
// sources are merged key by key, and an empty entry would hide a lower one.
std::string joinPath(PathStyle style, std::initializer_list<std::string_view> parts) {
  char sep = style == PathStyle::windows ? '\\' : '/';
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != sep && out.back() != '/') out += sep;
    out += part;
  }
  return out;
}

// The error_code overload does not throw, so a folder that cannot be searched counts as a missing
// file.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

struct VariableKey {
  std::string_view variable;
  std::string_view key;
};

constexpr VariableKey kVariables[] = {
    {"PGHOST", "host"},
    {"PGPORT", "port"},
    {"PGDATABASE", "database"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGPASSFILE", "passfile"},
    {"PGAPPNAME", "application_name"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGSSLMODE", "sslmode"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGSSLPASSWORD", "sslpassword"},
    {"PGTARGETSESSIONATTRS", "target_session_attrs"},
    {"PGSERVICE", "service"},
    {"PGSERVICEFILE", "servicefile"},
};

}  // namespace

std::optional<std::string> PgEnvironment::variable(std::string_view name) const {
  // Calling an empty std::function would throw, so an environment without a lookup acts as if no
  // variable were set.
  if (!lookup) return std::nullopt;
  std::optional<std::string> value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

SettingMap builtInDefaults(const PgEnvironment& env) {
  SettingMap s;
  s["host"] = "localhost";
  s["port"] = "5432";
  s["target_session_attrs"] = "any";
  s["min_read_buffer_size"] = "8192";
  // The account decides this, not the folder: with no account even a known homeDir yields no file
  // locations.
  if (!env.account) return s;
  s["user"] = *env.account;

  // Unix: everything under the home directory. Windows: the password file and certificates
  // in %APPDATA%\postgresql, the service file in the home directory.
  std::string certDir;
  const PathStyle style = env.pathStyle;
  if (style == PathStyle::windows) {
    std::optional<std::string> appData = env.variable("APPDATA");
    if (appData) {
      certDir = joinPath(style, {*appData, "postgresql"});
      s["passfile"] = joinPath(style, {certDir, "pgpass.conf"});
    }
  } else if (!env.homeDir.empty()) {
    certDir = joinPath(style, {env.homeDir, ".postgresql"});
    s["passfile"] = joinPath(style, {env.homeDir, ".pgpass"});
  }
  if (!env.homeDir.empty()) s["servicefile"] = joinPath(style, {env.homeDir, ".pg_service.conf"});
  // Reached with an empty certDir on Windows without APPDATA, or on Unix without a home;
  // servicefile may still have been set above.
  if (certDir.empty()) return s;

  // The certificate and its key are used together or not at all.
  std::string cert = joinPath(style, {certDir, "postgresql.crt"});
  std::string key = joinPath(style, {certDir, "postgresql.key"});
  if (fileExists(cert) && fileExists(key)) {
    s["sslcert"] = cert;
    s["sslkey"] = key;
  }
  std::string root = joinPath(style, {certDir, "root.crt"});
  // Independent of the client pair: a root certificate alone is enough to set this key.
  if (fileExists(root)) s["sslrootcert"] = root;
  return s;
}

SettingMap environmentSettings(const PgEnvironment& env) {
  SettingMap s;
  for (const VariableKey& v : kVariables) {
    if (std::optional<std::string> value = env.variable(v.variable)) s[std::string(v.key)] = *value;
  }
  return s;
}

}  // namespace tolvane
