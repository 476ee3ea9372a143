// What the PostgreSQL client takes from its surroundings: PG* variables, the account, its folders.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Keys and values of one source of connection settings (defaults, variables, a service
// section, the connection string itself); later sources override earlier ones key by key.
using SettingMap = std::map<std::string, std::string, std::less<>>;

// How default file locations are joined: libpq's Unix layout or its Windows layout.
enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::posix;
#endif

// Injectable so that tests decide every input; fromProcess() reads the real process.
struct PgEnvironment {
  // The value of an environment variable, or nullopt when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> lookup;
  // The operating-system account name with any domain part removed; nullopt when unknown,
  // which also removes the default user and the default file locations.
  std::optional<std::string> account;
  std::string homeDir;  // empty: unknown
  PathStyle pathStyle = kNativePathStyle;

  // A variable that is set but empty counts as not set.
  std::optional<std::string> variable(std::string_view name) const;

  static PgEnvironment fromProcess();
};

// libpq's built-in defaults: host, port, user, passfile, servicefile, the client certificate
// pair and root certificate (each only when the files exist), target_session_attrs and
// min_read_buffer_size.
SettingMap builtInDefaults(const PgEnvironment& env);

// The PG* variables (PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD, PGPASSFILE, PGAPPNAME, ...)
// under the keys they stand for.
SettingMap environmentSettings(const PgEnvironment& env);

// Platform check of a password file before it is read: nullopt when it may be used, otherwise
// the warning that says why it is skipped (libpq refuses a file that others can read).
std::optional<std::string> passfileAccessProblem(const std::string& path);

}  // namespace tolvane
