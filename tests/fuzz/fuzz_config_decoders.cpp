// Fuzz target: the configuration decoders; the first byte picks the decoder, the rest is the
// file text. Every decoded tree is also read through the typed conversions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config_file.h"
#include "core/value_convert.h"

namespace {

constexpr tolvane::ConfigFormat kFormats[] = {
    tolvane::ConfigFormat::Toml,       tolvane::ConfigFormat::Json, tolvane::ConfigFormat::Yaml,
    tolvane::ConfigFormat::Properties, tolvane::ConfigFormat::Hcl,  tolvane::ConfigFormat::Dotenv,
    tolvane::ConfigFormat::Ini,
};
constexpr std::size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t pick = data[0] % (kFormatCount + 1);
  if (pick == kFormatCount) {
    (void)tolvane::parseIntegerText(text);
    (void)tolvane::splitFields(text);
    return 0;
  }
  auto tree = tolvane::decodeConfig(kFormats[pick], text);
  if (!tree.ok()) {
    if (tree.errorText().empty()) std::abort();  // every failure has a reason
    return 0;
  }
  if (!tree->isTable()) std::abort();
  for (const auto& [key, value] : tree->entries()) {
    for (char c : key) {
      if (c >= 'A' && c <= 'Z') std::abort();  // keys are stored lower-cased
    }
    (void)tolvane::valueToText(value);
    (void)tolvane::valueToInt(value);
    (void)tolvane::valueToStrings(value);
  }
  return 0;
}
