// Command-line parsing (short, grouped and long options, "--") and the usage layout.
#include "process/options.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "core/ascii.h"
#include "core/format.h"

namespace tolvane {
namespace {

struct OptionSpec {
  char shortName;             // 0: none
  std::string_view longName;  // empty: none
  std::string_view argName;   // empty: a flag
  std::string_view help;
  bool Options::*flag;          // set for a flag
  std::string Options::*value;  // set for an option that takes a value
};

constexpr OptionSpec kOptions[] = {
    {'d', "debug", "", "log debugging information", &Options::debug, nullptr},
    {'c', "config", "config.toml", "full path to config file", nullptr, &Options::config},
    {'h', "help", "", "display help output", &Options::help, nullptr},
    {'v', "version", "", "display version number", &Options::version, nullptr},
};

// Usage names wider than this take a line of their own; help wraps beyond kHelpWidth.
constexpr std::size_t kMaxColumn = 17;
constexpr std::size_t kMinColumn = 4;
constexpr std::size_t kHelpWidth = 60;

// Joins pieces into one text (GCC 12 warns falsely on literal + std::string at -O3).
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

const OptionSpec* findLong(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (!o.longName.empty() && o.longName == name) return &o;
  }
  // A one-letter long form that names no long option stands for that short option.
  if (name.size() != 1) return nullptr;
  for (const OptionSpec& o : kOptions) {
    if (o.shortName == name[0]) return &o;
  }
  return nullptr;
}

const OptionSpec* findShort(char c) {
  for (const OptionSpec& o : kOptions) {
    if (o.shortName != 0 && o.shortName == c) return &o;
  }
  return nullptr;
}


// One word that begins with "--"; may take the next word as its value.
Result<void> parseLong(Options& options, const std::vector<std::string>& words, std::size_t& i) {
  std::string_view word = words[i];
  std::string_view body = word.substr(2);
  std::size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  std::string written = concat({"--", name});
  const OptionSpec* spec = findLong(name);
  if (spec == nullptr) return makeError(formatMessage("unknown option: %s", written));
  if (spec->flag != nullptr) {
    bool on = true;
    if (eq != std::string_view::npos) {
      std::string_view value = body.substr(eq + 1);
      auto truth = parseTruth(value);
      if (!truth) return makeError(formatMessage("invalid value for bool %s: %q", written, value));
      on = *truth;
    }
    options.*(spec->flag) = on;
    return {};
  }
  if (eq != std::string_view::npos) {
    options.*(spec->value) = std::string(body.substr(eq + 1));
    return {};
  }
  if (i + 1 >= words.size()) return makeError(formatMessage("missing parameter for %s", written));
  options.*(spec->value) = words[++i];
  return {};
}

// One word of short options: flags may be grouped; a value option takes the rest of the
// word, or the next word when nothing follows it.
Result<void> parseShort(Options& options, const std::vector<std::string>& words, std::size_t& i) {
  std::string_view word = words[i];
  for (std::size_t j = 1; j < word.size(); ++j) {
    const OptionSpec* spec = findShort(word[j]);
    if (spec == nullptr) return makeError(formatMessage("unknown option: %s", concat({"-", word.substr(j, 1)})));
    if (spec->flag != nullptr) {
      options.*(spec->flag) = true;
      continue;
    }
    std::string_view rest = word.substr(j + 1);
    if (!rest.empty()) {
      options.*(spec->value) = std::string(rest);
      return {};
    }
    if (i + 1 >= words.size()) {
      return makeError(formatMessage("missing parameter for %s", concat({"-", word.substr(j, 1)})));
    }
    options.*(spec->value) = words[++i];
    return {};
  }
  return {};
}

std::string usageName(const OptionSpec& o) {
  std::string name;
  if (o.shortName != 0) name = concat({"-", std::string_view(&o.shortName, 1)});
  if (!o.longName.empty()) {
    name.append(o.shortName != 0 ? ", --" : "    --").append(o.longName);
    if (!o.argName.empty()) name.append("=").append(o.argName);
  } else if (!o.argName.empty()) {
    name.append(" ").append(o.argName);
  }
  return name;
}

std::string sortKey(const OptionSpec& o) {
  std::string key = o.shortName != 0 ? std::string(1, o.shortName) : std::string();
  key += o.longName;
  return lowerAscii(key);
}

// Breaks a help text at blanks into lines of at most kHelpWidth characters; a word longer
// than that stands on a line alone.
std::vector<std::string> wrapHelp(std::string_view help) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t pos = 0;
  while (pos < help.size()) {
    std::size_t end = help.find(' ', pos);
    if (end == std::string_view::npos) end = help.size();
    std::string_view word = help.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > kHelpWidth) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::optional<bool> parseTruth(std::string_view text) {
  std::string lower = lowerAscii(text);
  if (lower.empty() || lower == "1" || lower == "t" || lower == "true" || lower == "on") return true;
  if (lower == "0" || lower == "f" || lower == "false" || lower == "off") return false;
  return std::nullopt;
}

Result<Options> parseCommandLine(const std::vector<std::string>& words) {
  Options options;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;  // empty, "-" or a parameter ends the options
    auto parsed = word[1] == '-' ? parseLong(options, words, i) : parseShort(options, words, i);
    if (!parsed) return parsed.error();
  }
  options.parameters.assign(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
  return options;
}

std::string usageText(std::string_view argv0) {
  std::vector<const OptionSpec*> sorted;
  for (const OptionSpec& o : kOptions) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return sortKey(*a) < sortKey(*b); });

  std::size_t slash = argv0.rfind('/');
  std::string out = concat({"Usage: ", slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1)});
  std::string flags;
  for (const OptionSpec* o : sorted) {
    if (o->flag != nullptr && o->shortName != 0) flags += o->shortName;
  }
  if (!flags.empty()) out.append(" [-").append(flags).append("]");
  for (const OptionSpec* o : sorted) {
    if (o->flag != nullptr) continue;
    if (o->shortName != 0) {
      out.append(" [-").append(1, o->shortName);
    } else {
      out.append(" [--").append(o->longName);
    }
    out.append(" ").append(o->argName).append("]");
  }
  out += " [parameters ...]\n";

  std::size_t column = kMinColumn;
  for (const OptionSpec* o : sorted) {
    std::size_t n = usageName(*o).size();
    if (n <= kMaxColumn) column = std::max(column, n);
  }
  std::string indent(column + 3, ' ');
  for (const OptionSpec* o : sorted) {
    std::string name = usageName(*o);
    std::vector<std::string> help = wrapHelp(o->help);
    std::size_t first = 0;
    if (name.size() <= column) {
      out.append(" ").append(name).append(column - name.size() + 2, ' ').append(help[0]).append("\n");
      first = 1;
    } else {
      out.append(" ").append(name).append("\n");
    }
    for (std::size_t k = first; k < help.size(); ++k) out.append(indent).append(help[k]).append("\n");
  }
  return out;
}

}  // namespace tolvane
