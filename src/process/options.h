// The command line: the four options, their parser and the usage text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tolvane {

struct Options {
  bool debug = false;
  bool help = false;
  bool version = false;
  std::string config;  // empty: not given, the file is searched for
  std::vector<std::string> parameters;
};

// Parses the words after the program name. The error text is the one message line, e.g.
// "unknown option: --port" or "missing parameter for -c".
Result<Options> parseCommandLine(const std::vector<std::string>& words);

// A truth value as the command line and the boolean keys take it: 1, t, true, on, 0, f, false,
// off, in any letter case; empty reads as true (a flag given without a value). Nothing otherwise.
std::optional<bool> parseTruth(std::string_view text);

// The usage text, line feeds included, for the program started as argv0.
std::string usageText(std::string_view argv0);

}  // namespace tolvane
