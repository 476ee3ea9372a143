// Fuzz target for connection strings: the parse never crashes, and a password placed in the
// string by any of the usual forms never shows in the redacted text or an error.
//
// The input is split at its first 0x01 byte into a password and the rest of a string; the
// password is wrapped in markers and put into a URI's user info, a URI query parameter, a
// quoted keyword value and a bare keyword value, each combined with the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/connstring.h"
#include "db/connstring_forms.h"

namespace {

constexpr std::string_view kHead = "ZqX9";
constexpr std::string_view kTail = "9XqZ";
constexpr std::string_view kHeadEncoded = "%5A%71%58%39";

tolvane::PgEnvironment quietEnvironment() {
  tolvane::PgEnvironment env;
  env.lookup = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  env.account = "fuzz";
  env.homeDir = "/nonexistent-fuzz-home";
  return env;
}

std::string percentEncodeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string escapeKeyword(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

bool shows(std::string_view text) {
  return text.find(kHead) != std::string_view::npos || text.find(kTail) != std::string_view::npos ||
         text.find(kHeadEncoded) != std::string_view::npos;
}

// Whether the appended keyword really sets the password. A rest that ends in a dangling
// "key=" or a backslash, or opens a quote, takes the appended text as its own value: then it is
// not a password, and showing it in an error about that value is no leak.
bool readsAsPassword(const std::string& text, const std::string& password) {
  tolvane::Result<tolvane::SettingMap> keys = tolvane::parseConnStringKeys(text);
  if (!keys.ok()) return false;
  auto it = keys->find("password");
  return it != keys->end() && it->second == password;
}

void check(const std::string& text, const tolvane::PgEnvironment& env) {
  if (shows(tolvane::redactPasswords(text).text)) std::abort();
  tolvane::Result<tolvane::ParsedConnString> parsed = tolvane::parseConnString(text, env);
  if (!parsed.ok() && shows(parsed.errorText())) std::abort();
  if (parsed.ok()) {
    for (const std::string& w : parsed->warnings) {
      if (shows(w)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tolvane::PgEnvironment env = quietEnvironment();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)tolvane::parseConnStringKeys(input);
  (void)tolvane::parseConnString(input, env);

  std::size_t cut = input.find('\x01');
  if (cut == std::string_view::npos) return 0;
  std::string_view rest = input.substr(cut + 1);
  if (shows(rest)) return 0;
  const std::string password = std::string(kHead) + std::string(input.substr(0, cut)) + std::string(kTail);

  check("postgres://u:" + percentEncodeAll(password) + "@" + std::string(rest), env);
  check("postgresql://h/db?password=" + percentEncodeAll(password) + "&" + std::string(rest), env);
  check("password='" + escapeKeyword(password) + "' " + std::string(rest), env);
  // Keyword/value escapes mean nothing inside a URI: those forms only after a keyword/value rest.
  if (tolvane::isUriForm(rest)) return 0;
  const std::string bare = std::string(rest) + " password=" + escapeKeyword(password);
  if (readsAsPassword(bare, password)) check(bare, env);
  const std::string quoted = std::string(rest) + " password = '" + escapeKeyword(password) + "'";
  if (readsAsPassword(quoted, password)) check(quoted + " " + std::string(rest), env);
  return 0;
}
