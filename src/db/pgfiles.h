// libpq's password file (host:port:database:user:password) and service file ([name], key=value).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/pg_environment.h"

namespace tolvane {

struct PassfileEntry {
  std::string host, port, database, user, password;
};

// One entry per line of exactly five ':'-separated fields, with "\:" and "\\" unescaped (other
// backslashes stay). Lines beginning with "#", and lines with fewer or more fields, are skipped.
std::vector<PassfileEntry> parsePassfile(std::string_view content);

// The password of the first entry whose first four fields each equal the given value or are "*".
std::optional<std::string> findPassword(const std::vector<PassfileEntry>& entries, std::string_view host,
                                        std::string_view port, std::string_view database, std::string_view user);

// The whole file, or nullopt when it cannot be read or is not a plain file.
std::optional<std::string> readTextFile(const std::string& path);

struct ServiceSection {
  std::string name;
  SettingMap settings;  // "dbname" already stored as "database"; the first value of a key wins
};

// Sections opened by "[name]" lines, each further line "key=value" (blanks around both trimmed);
// blank lines and lines beginning with "#" are skipped. A line outside any section or without
// "=" is an error naming its line number.
Result<std::vector<ServiceSection>> parseServiceFile(std::string_view content);

// The settings of one service: errors "failed to read service file: PATH" (unreadable or
// malformed file) and "unable to find service: NAME". When a name appears twice, the first
// section counts, as in libpq.
Result<SettingMap> readServiceSettings(const std::string& path, std::string_view service);

}  // namespace tolvane
