// TOML decoder on toml++; its exceptions stop here and become the error text.
#include <toml++/toml.h>

#include <exception>
#include <sstream>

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

}  // namespace

Result<Value> decodeToml(std::string_view text) {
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
