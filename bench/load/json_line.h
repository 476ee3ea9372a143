// A one-line JSON writer for the tool's report: objects, arrays, numbers, texts and booleans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::load {

class JsonLine {
 public:
  JsonLine() { open('{'); }

  JsonLine& object(std::string_view key);  // opens a nested object under key
  JsonLine& array(std::string_view key);   // opens a nested array under key
  JsonLine& element();                     // opens an object as the next array element
  JsonLine& close();                       // closes the innermost object or array

  JsonLine& field(std::string_view key, std::string_view value);
  JsonLine& field(std::string_view key, const char* value) { return field(key, std::string_view(value)); }
  JsonLine& field(std::string_view key, double value);
  JsonLine& field(std::string_view key, std::int64_t value);
  JsonLine& field(std::string_view key, std::uint64_t value);
  JsonLine& field(std::string_view key, int value) { return field(key, std::int64_t{value}); }
  JsonLine& field(std::string_view key, bool value);

  // Closes everything still open and returns the line.
  std::string finish();

 private:
  void open(char bracket);
  void key(std::string_view k);
  void separator();
  static void appendQuoted(std::string& out, std::string_view s);

  std::string out_;
  std::vector<char> closers_;
  std::vector<bool> first_;
};

}  // namespace tolvane::load
