// Fuzz target for the password file: arbitrary files never crash, and five fields written
// with the file's escapes read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "db/pgfiles.h"

namespace {

std::string escapeField(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<tolvane::PassfileEntry> entries = tolvane::parsePassfile(input);
  for (const tolvane::PassfileEntry& e : entries) {
    // Every entry matches its own fields (an earlier entry may match first, with its password).
    if (!tolvane::findPassword(entries, e.host, e.port, e.database, e.user)) std::abort();
  }

  // The input split at 0x01 bytes into five fields: written as one line, read back the same.
  std::vector<std::string> fields(1);
  for (char c : input) {
    if (c == '\x01') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (fields.size() != 5) return 0;
  for (const std::string& f : fields) {
    if (f.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return 0;
  }
  if (fields[0].starts_with('#')) return 0;
  std::string line = escapeField(fields[0]);
  for (std::size_t i = 1; i < 5; ++i) line += ":" + escapeField(fields[i]);
  std::vector<tolvane::PassfileEntry> back = tolvane::parsePassfile(line + "\n");
  if (back.size() != 1) std::abort();
  const tolvane::PassfileEntry& e = back[0];
  if (e.host != fields[0] || e.port != fields[1] || e.database != fields[2] || e.user != fields[3] ||
      e.password != fields[4]) {
    std::abort();
  }
  return 0;
}
