// Test helpers: a PgEnvironment with chosen variables and a throwaway home directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "db/pg_environment.h"

namespace tolvane::testing {

// A home directory under the system's temporary folder, removed with the object.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-h3-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }

  // Writes a file under the home (creating folders) with the given permission bits.
  std::string write(const std::string& relative, const std::string& content, mode_t mode = 0600) const {
    std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    chmod(file.c_str(), mode);
    return file.string();
  }

 private:
  std::string path_;
};

using Variables = std::map<std::string, std::string, std::less<>>;

// An environment that sees only `vars`, runs as "alice" with `home` as its home directory.
inline PgEnvironment testEnvironment(Variables vars = {}, std::string home = "/nonexistent-h3-home",
                                     std::optional<std::string> account = "alice") {
  PgEnvironment env;
  env.lookup = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.account = std::move(account);
  env.homeDir = std::move(home);
  env.pathStyle = PathStyle::posix;
  return env;
}

}  // namespace tolvane::testing
