// nlohmann's parser with a callback that watches each object's member names for duplicates.
#include "auth/jose_json.h"

#include <exception>
#include <set>
#include <string>
#include <vector>

namespace tolvane {

std::optional<nlohmann::json> parseJsonObject(std::string_view text) {
  using Json = nlohmann::json;
  // The member names seen so far in each object still open, innermost last. A name is
  // reported by the parser only directly inside an object, so the innermost open object
  // is always the one it belongs to, whatever arrays lie between.
  std::vector<std::set<std::string, std::less<>>> open;
  bool duplicate = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (duplicate || !value.is_object()) return std::nullopt;  // a failed parse is "discarded"
    return value;
  } catch (const std::exception&) {
    return std::nullopt;  // allocation failures; parse errors do not throw with exceptions off
  }
}

}  // namespace tolvane
