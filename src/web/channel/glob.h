// Glob patterns for channel names: compiled once per use, matched against a whole UTF-8 name.
//
// Syntax: "*" any run (consecutive stars are one), "?" one character, "[...]" one character of a
// set ("^" first negates; ranges "a-z"; the twelve ASCII classes such as "[:digit:]"), "\x" the
// literal x. Names and patterns are read as code points; an invalid UTF-8 byte is one U+FFFD.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/utf8.h"

namespace tolvane {

class GlobPattern {
 public:
  // True when the pattern covers the whole name. O(len(name) * elements) at worst: only the most
  // recent "*" is ever retried, so no input makes it exponential. Takes no lock, keeps no state.
  bool matches(std::string_view name) const;

 private:
  friend class GlobCompiler;

  enum class Kind : std::uint8_t { Literal, AnyOne, AnyRun, Bracket };
  struct Element {
    Kind kind;
    char32_t literal;     // Kind::Literal
    std::uint32_t index;  // Kind::Bracket: into brackets_
  };
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Bracket {
    bool negated = false;
    std::vector<Range> ranges;  // single members are ranges of one; empty (reversed) ranges are dropped
    bool contains(char32_t c) const;
  };

  bool elementMatches(const Element& e, char32_t c) const;

  std::vector<Element> elements_;
  std::vector<Bracket> brackets_;
  bool hasAnyRun_ = false;
};

// Compiles a pattern. Fails on an unclosed "[", an empty "[]", and a "[" inside a bracket that does
// not start one of the named classes exactly.
Result<GlobPattern> compileGlob(std::string_view pattern);

}  // namespace tolvane
