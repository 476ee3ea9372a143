// Readers of the password and service files; both are tolerant of CRLF line ends.
#include "db/pgfiles.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/format.h"

namespace tolvane {
namespace {

// Calls fn(line, number) for each line, without its "\n" or "\r\n".
template <class Fn>
void forEachLine(std::string_view content, Fn&& fn) {
  std::size_t number = 0;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Numbers start at 1 and count blank and comment lines too, so they match what an editor
    // shows. A false result from fn ends the walk.
    if (!fn(line, ++number)) return;
  }
}

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
  std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Splits a password-file line into its fields; nullopt unless there are exactly five.
std::optional<PassfileEntry> parsePassfileLine(std::string_view line) {
  // Starting with one empty field keeps back() valid, and each unescaped colon opens the next:
  // "a\:b:5432:*:u:p" gives host "a:b" and password "p".
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\0') return std::nullopt;  // cannot be handed to the client as a C string
    // Only "\:" and "\\" are escapes; a backslash before another character, or at the end of the
    // line, is kept as it stands.
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back() += line[++i];
      continue;
    }
    if (c == ':') {
      // A colon inside the password must be escaped, or it would open a sixth field and the whole
      // line is dropped.
      if (fields.size() == 5) return std::nullopt;
      fields.emplace_back();
      continue;
    }
    fields.back() += c;
  }
  if (fields.size() != 5) return std::nullopt;
  return PassfileEntry{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3]),
                       std::move(fields[4])};
}

// The wildcard works only from the file's side: a value of "*" matches nothing but a "*" field.
bool fieldMatches(const std::string& field, std::string_view value) { return field == "*" || field == value; }

}  // namespace

std::vector<PassfileEntry> parsePassfile(std::string_view content) {
  std::vector<PassfileEntry> entries;
  forEachLine(content, [&](std::string_view line, std::size_t) {
    // Lines are not trimmed here, so "#" marks a comment only in the first column, and blanks
    // around a field belong to it.
    if (line.empty() || line[0] == '#') return true;
    // A malformed line is skipped without stopping the rest; the entries keep the file's order, on
    // which findPassword depends.
    if (std::optional<PassfileEntry> entry = parsePassfileLine(line)) entries.push_back(std::move(*entry));
    return true;
  });
  return entries;
}

std::optional<std::string> findPassword(const std::vector<PassfileEntry>& entries, std::string_view host,
                                        std::string_view port, std::string_view database, std::string_view user) {
  // The first match wins, so a line of wildcards hides more specific lines below it. A matching
  // entry with an empty password returns "", which differs from nullopt for no match.
  for (const PassfileEntry& e : entries) {
    if (fieldMatches(e.host, host) && fieldMatches(e.port, port) && fieldMatches(e.database, database) &&
        fieldMatches(e.user, user)) {
      return e.password;
    }
  }
  return std::nullopt;
}

std::optional<std::string> readTextFile(const std::string& path) {
  // Only plain files: a device or a pipe named by mistake could be read forever.
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  // Binary mode leaves line ends untouched; forEachLine strips the "\r" itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

Result<std::vector<ServiceSection>> parseServiceFile(std::string_view content) {
  std::vector<ServiceSection> sections;
  std::optional<std::string> error;
  // The first bad line stops the walk, and its error replaces the whole result, so sections read
  // before it are not returned.
  forEachLine(content, [&](std::string_view raw, std::size_t number) {
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#') return true;
    if (line.find('\0') != std::string_view::npos) {
      error = formatMessage("line %d holds a NUL character", number);
      return false;
    }
    // Tested before the search for "=", so "[a=b]" is a header. The name between the brackets is
    // not trimmed: "[ a ]" is named " a ".
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      sections.push_back(ServiceSection{std::string(line.substr(1, line.size() - 2)), {}});
      return true;
    }
    std::size_t eq = line.find('=');
    if (sections.empty()) {
      error = formatMessage("line %d is not in a section", number);
      return false;
    }
    if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
      error = formatMessage("unable to parse line %d", number);
      return false;
    }
    std::string key(trim(line.substr(0, eq)));
    // Renamed to the key that PGDATABASE also fills, so that sources override each other under one
    // name.
    if (key == "dbname") key = "database";
    // The split is at the first "=", so a value may contain more of them. emplace does not
    // overwrite: the first of two equal keys in a section stays, and "dbname" and "database" count
    // as equal.
    sections.back().settings.emplace(std::move(key), std::string(trim(line.substr(eq + 1))));
    return true;
  });
  if (error) return makeError(*error);
  return sections;
}

Result<SettingMap> readServiceSettings(const std::string& path, std::string_view service) {
  std::optional<std::string> content = readTextFile(path);
  if (!content) return makeError(formatMessage("failed to read service file: %v", path));
  Result<std::vector<ServiceSection>> sections = parseServiceFile(*content);
  // The parse error with its line number is dropped here; an unreadable file and a malformed one
  // give the same message.
  if (!sections) return makeError(formatMessage("failed to read service file: %v", path));
  for (ServiceSection& section : *sections) {
    // The first section of that name is used and later ones are ignored. Its settings can be moved
    // out because sections is local to this call.
    if (section.name == service) return std::move(section.settings);
  }
  return makeError(formatMessage("unable to find service: %v", service));
}

}  // namespace tolvane
