// Table access of configuration trees; keys are matched in ASCII lower case.
#include "core/value.h"

#include "core/ascii.h"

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

}  // namespace tolvane
