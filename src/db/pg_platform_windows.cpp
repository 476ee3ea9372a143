// Windows side of the client's surroundings: the account name without its domain, the profile
// folder as home.
#include <windows.h>

#include <cstdlib>

#include "db/pg_environment.h"

namespace tolvane {

PgEnvironment PgEnvironment::fromProcess() {
  PgEnvironment env;
  env.lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.pathStyle = PathStyle::windows;

  char name[256 + 1];
  DWORD size = sizeof name;
  if (GetUserNameA(name, &size) != 0) {
    std::string account(name);
    // DOMAIN\user or MACHINE\user: libpq's default user is the part after the last backslash.
    if (std::size_t cut = account.rfind('\\'); cut != std::string::npos) account.erase(0, cut + 1);
    env.account = account;
  }
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr) env.homeDir = profile;
  return env;
}

// Windows has no group/world permission bits; libpq skips the check there too.
std::optional<std::string> passfileAccessProblem(const std::string&) { return std::nullopt; }

}  // namespace tolvane
