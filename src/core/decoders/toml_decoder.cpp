// TOML decoder on toml++; its exceptions stop here and become the error text.
#include <toml++/toml.h>

#include <exception>
#include <sstream>
#include <vector>

#include "core/decoders/decoders.h"
#include "core/format.h"

namespace tolvane {
namespace {

Result<Value> convertNode(const toml::node& node, int depth);

Result<Value> convertTable(const toml::table& table, int depth) {
  Value out = Value::table();
  for (const auto& [key, node] : table) {
    auto member = convertNode(node, depth + 1);
    if (!member) return member;
    out.set(key.str(), std::move(member).value());
  }
  return out;
}

// Dates and times keep their TOML spelling as text; no key of the system takes one.
template <class T>
std::string spelled(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Result<Value> convertNode(const toml::node& node, int depth) {
  if (depth > kMaxNesting) return makeError("nesting too deep");
  switch (node.type()) {
    case toml::node_type::table: return convertTable(*node.as_table(), depth);
    case toml::node_type::array: {
      Value out = Value::list();
      for (const toml::node& item : *node.as_array()) {
        auto element = convertNode(item, depth + 1);
        if (!element) return element;
        out.append(std::move(element).value());
      }
      return out;
    }
    case toml::node_type::string: return Value(node.as_string()->get());
    case toml::node_type::integer: return Value(node.as_integer()->get());
    case toml::node_type::floating_point: return Value(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value(node.as_boolean()->get());
    case toml::node_type::date: return Value(spelled(*node.as_date()));
    case toml::node_type::time: return Value(spelled(*node.as_time()));
    case toml::node_type::date_time: return Value(spelled(*node.as_date_time()));
    case toml::node_type::none: break;
  }
  return Value();
}

// Index just past the string that opens at s[i], or s.size() when it is not closed.
std::size_t skipString(std::string_view s, std::size_t i) {
  char quote = s[i];
  bool basic = quote == '"';
  std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
  bool multiline = s.substr(i, 3) == triple;
  for (std::size_t j = i + (multiline ? 3 : 1); j < s.size(); ++j) {
    if (basic && s[j] == '\\') {
      ++j;
    } else if (multiline ? s.substr(j, 3) == triple : s[j] == quote) {
      return j + (multiline ? 3 : 1);
    } else if (!multiline && s[j] == '\n') {
      return j;
    }
  }
  return s.size();
}

// toml++ builds and frees the tables of dotted keys recursively, so keys of a hundred
// thousand parts (or many long keys in nested inline tables) overflow the stack before any
// limit of its own applies. This lexical pass, with strings and comments skipped, bounds the
// depth that the keys and the open brackets add up to by kMaxNesting.
Result<void> checkKeyDepth(std::string_view s) {
  int dots = 0;   // in the key or value being read
  int key = 0;    // parts of the key just closed by "=", less one
  int chain = 0;  // depth of the open brackets and the keys that lead into them
  std::vector<int> open;
  int line = 1;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      std::size_t end = skipString(s, i);
      for (std::size_t k = i; k < end; ++k) line += s[k] == '\n' ? 1 : 0;
      i = end;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    ++i;
    switch (c) {
      case '.': ++dots; break;
      case '=':
        key = dots;
        dots = 0;
        break;
      case '{':
      case '[':
        open.push_back(chain);
        chain += key + 1;
        key = dots = 0;
        break;
      case '}':
      case ']':
        if (!open.empty()) {
          chain = open.back();
          open.pop_back();
        }
        key = dots = 0;
        break;
      case '\n': ++line; [[fallthrough]];
      case ',': key = dots = 0; break;
      default: break;
    }
    if (chain + dots >= kMaxNesting) return makeError(formatMessage("keys nested too deep (line %d)", line));
  }
  return {};
}

}  // namespace

Result<Value> decodeToml(std::string_view text) {
  if (auto depth = checkKeyDepth(text); !depth) return depth.error();
  try {
    toml::table root = toml::parse(text);
    return convertTable(root, 0);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return makeError(formatMessage("%s (line %d, column %d)", e.description(), begin.line, begin.column));
  } catch (const std::exception& e) {
    return makeError(e.what());
  }
}

}  // namespace tolvane
