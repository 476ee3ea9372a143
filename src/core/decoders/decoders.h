// Decoders of configuration file formats into a Value table; each returns an error, never throws.
#pragma once

#include <string_view>

#include "core/result.h"
#include "core/value.h"

namespace tolvane {

// Each decoder returns a table whose keys are lower-cased at every level. Malformed input
// gives an error with the decoder's reason; so does nesting deeper than kMaxNesting.
Result<Value> decodeToml(std::string_view text);
Result<Value> decodeJson(std::string_view text);
Result<Value> decodeYaml(std::string_view text);
Result<Value> decodeProperties(std::string_view text);
Result<Value> decodeHcl(std::string_view text);
Result<Value> decodeDotenv(std::string_view text);
Result<Value> decodeIni(std::string_view text);

// Bounds the recursion of the tree walks, so hostile input cannot exhaust the stack.
inline constexpr int kMaxNesting = 200;

}  // namespace tolvane
