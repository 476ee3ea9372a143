// YAML decoder on yaml-cpp: plain scalars typed by the YAML 1.2 core schema.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>
#include <limits>
#include <optional>

#include "core/decoders/decoders.h"
#include "core/decoders/text_check.h"
#include "core/format.h"

namespace tolvane {
namespace {

// Aliases share nodes, so a small document can name a huge tree; the walk stops here.
constexpr std::size_t kMaxNodes = 1'000'000;

// Checks the whole string first because from_chars stops quietly at the first foreign character. A
// digit must also fit the base: 8 is refused in octal.
bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = hexDigitValue(c);
    if (d < 0 || d >= base) return false;
  }
  return true;
}

// Gives nothing when the text is not an integer of this base or does not fit, leaving the caller
// to try other readings. Signs are taken only in base 10, so -0x1F stays text.
std::optional<Value> integerOf(std::string_view s, int base) {
  bool negative = false;
  if (base == 10 && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!allDigits(s, base)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further: -9223372036854775808 has the magnitude kMax + 1.
  // Subtracting from 0 in unsigned arithmetic reaches that value without signed overflow.
  if (ec == std::errc() && magnitude <= kMax + (negative ? 1 : 0)) {
    if (negative) return Value(static_cast<std::int64_t>(0 - magnitude));
    return Value(static_cast<std::int64_t>(magnitude));
  }
  return std::nullopt;  // too large for 64 bits: read as a float below, or kept as text
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool floatShaped(std::string_view s) {
  // Each part advances i, and the text matches only if i ends at its end. "1." and ".5" pass; "."
  // has no digits and "1e" no exponent, so both fail. Plain integers pass too, which lets
  // oversized ones become floats.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t intStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  bool intDigits = i > intStart;
  bool fracDigits = false;
  if (i < s.size() && s[i] == '.') {
    std::size_t fracStart = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    fracDigits = i > fracStart;
  }
  if (!intDigits && !fracDigits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == expStart) return false;
  }
  return i == s.size();
}

// Tries the narrow readings first and falls back to text, so nothing is an error here. Words such
// as yes and no remain strings.
Value resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  std::string_view v = s;
  if (v.starts_with("0x")) {
    // A failed hex or octal reading falls through. The x or o does not fit a float either, so
    // 0xFFFFFFFFFFFFFFFF ends up as text.
    if (auto i = integerOf(v.substr(2), 16)) return *i;
  } else if (v.starts_with("0o")) {
    if (auto i = integerOf(v.substr(2), 8)) return *i;
  } else if (auto i = integerOf(v, 10)) {
    return *i;
  }
  if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF") {
    return Value(std::numeric_limits<double>::infinity());
  }
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return Value(-std::numeric_limits<double>::infinity());
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  if (floatShaped(v)) {
    // Unlike the pattern above, from_chars does not accept a leading plus.
    if (v[0] == '+') v.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // A number outside the range of double, such as 1e999, is kept as text.
    if (ec == std::errc() && end == v.data() + v.size()) return Value(d);
  }
  return Value(s);
}

class Converter {
 public:
  Result<Value> convert(const YAML::Node& node, int depth) {
    if (depth > kMaxNesting) return makeError("nesting too deep");
    // Counts visits, not distinct nodes: a list aliased ten times counts ten times with all its
    // items. Depth alone would not stop such growth.
    if (++nodes_ > kMaxNodes) return makeError("too many nodes (aliases expand beyond the limit)");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return Value();
      case YAML::NodeType::Scalar: {
        // Quoted scalars carry the tag "!"; only plain ones ("?") are typed by their spelling.
        const std::string& tag = node.Tag();
        if (tag == "?") return resolvePlain(node.Scalar());
        // Any other tag, explicit ones included, leaves the scalar as text.
        return Value(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Result<Value> out = Value::list();  // built in place: no move of the finished tree
        for (const YAML::Node& item : node) {
          auto element = convert(item, depth + 1);
          if (!element) return element;
          out->append(std::move(element).value());
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Result<Value> out = Value::table();
        for (const auto& entry : node) {
          const YAML::Node& key = entry.first;
          // Keys are taken by their spelling and not typed, so 1: a has the key "1". A null key
          // becomes the empty string; lists and maps as keys are refused.
          if (!key.IsScalar() && !key.IsNull()) return makeError("a mapping key is not a scalar");
          auto member = convert(entry.second, depth + 1);
          if (!member) return member;
          out->set(key.IsScalar() ? key.Scalar() : std::string(), std::move(member).value());
        }
        return out;
      }
    }
    return Value();
  }

 private:
  // Runs across the whole recursion, so each document needs a Converter of its own.
  std::size_t nodes_ = 0;
};

}  // namespace

// The library builds its node graph first, then a Converter copies it into a Value tree. Limits
// reported by the walk come back as results, while the library reports its errors by exceptions,
// which are caught here.
Result<Value> decodeYaml(std::string_view text) {
  auto checked = checkConfigText(text);
  if (!checked) return checked.error();
  try {
    YAML::Node root = YAML::Load(std::string(*checked));
    // An empty document has a null root and counts as an empty table, not as an error. This must
    // precede the mapping test, which would refuse it.
    if (root.IsNull() || !root.IsDefined()) return Value::table();
    if (!root.IsMap()) return makeError("the top level of the document is not a mapping");
    return Converter().convert(root, 0);
  } catch (const YAML::Exception& e) {
    return makeError(e.what());
  } catch (const std::exception& e) {
    return makeError(e.what());
  }
}

}  // namespace tolvane
