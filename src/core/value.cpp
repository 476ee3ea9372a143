// Table access and the ASCII case mapping of configuration keys.
#include "core/value.h"

namespace tolvane {

const Value* Value::find(std::string_view key) const {
  if (!isTable()) return nullptr;
  const Table& table = entries();
  auto it = table.find(lowerAscii(key));
  if (it == table.end()) return nullptr;
  return &it->second;
}

Value& Value::set(std::string_view key, Value value) {
  Value& slot = entries()[lowerAscii(key)];
  slot = std::move(value);
  return slot;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tolvane
