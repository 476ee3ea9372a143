// Unix side of the client's surroundings: the account from the password database, $HOME, and
// the password file permission rule.
#ifndef _WIN32

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/format.h"
#include "db/pg_environment.h"

namespace tolvane {

PgEnvironment PgEnvironment::fromProcess() {
  PgEnvironment env;
  env.lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.pathStyle = PathStyle::posix;

  passwd entry{};
  passwd* found = nullptr;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    env.account = found->pw_name;
    env.homeDir = found->pw_dir != nullptr ? found->pw_dir : "";
  }
  // Like libpq, $HOME wins over the password database's home directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') env.homeDir = home;
  return env;
}

std::optional<std::string> passfileAccessProblem(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;  // missing: the read fails quietly
  if (!S_ISREG(st.st_mode)) return formatMessage("password file %q is not a plain file", path);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return formatMessage("password file %q has group or world access; permissions should be u=rw (0600) or less", path);
  }
  return std::nullopt;
}

}  // namespace tolvane

#endif  // !_WIN32
