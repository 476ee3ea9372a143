// Value: a decoded configuration tree (null, text, integer, float, boolean, list, table).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane {

class Value {
 public:
  using List = std::vector<Value>;
  // Keys are stored lower-cased, so a lookup is case-insensitive when the key is lowered too.
  using Table = std::map<std::string, Value, std::less<>>;
  enum class Kind { Null, Text, Integer, Float, Boolean, List, Table };

  Value() = default;
  Value(std::string text) : v_(std::move(text)) {}              // NOLINT: implicit by design
  Value(std::string_view text) : v_(std::string(text)) {}       // NOLINT
  Value(const char* text) : v_(std::string(text)) {}            // NOLINT
  Value(std::int64_t number) : v_(number) {}                    // NOLINT
  Value(int number) : v_(static_cast<std::int64_t>(number)) {}  // NOLINT
  Value(double number) : v_(number) {}                          // NOLINT
  Value(bool flag) : v_(flag) {}                                // NOLINT
  Value(List list) : v_(std::move(list)) {}                     // NOLINT
  Value(Table table) : v_(std::move(table)) {}                  // NOLINT

  static Value list() { return Value(List{}); }
  static Value table() { return Value(Table{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isList() const { return kind() == Kind::List; }
  bool isTable() const { return kind() == Kind::Table; }

  // Accessors of the matching kind; calling one of another kind is a programming error.
  const std::string& text() const { return std::get<std::string>(v_); }
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  double floating() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const List& items() const { return std::get<List>(v_); }
  List& items() { return std::get<List>(v_); }
  const Table& entries() const { return std::get<Table>(v_); }
  Table& entries() { return std::get<Table>(v_); }

  // The member of a table under the key lower-cased, or null when absent or not a table.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  // Stores a member of a table under the key lower-cased; a later key of the same name wins.
  Value& set(std::string_view key, Value value);
  void append(Value value) { items().push_back(std::move(value)); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::string, std::int64_t, double, bool, List, Table> v_;
};

}  // namespace tolvane
