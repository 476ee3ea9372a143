// Glob compiler and matcher: patterns become a flat element list, matched with one backtrack point.
#include "web/channel/glob.h"

#include <array>
#include <string>

#include "core/format.h"

namespace tolvane {
namespace {}  // namespace

// Builds a GlobPattern from the pattern's code points. Lives only for one compileGlob call.
class GlobCompiler {
 public:
  explicit GlobCompiler(std::string_view pattern) {
    chars_.reserve(pattern.size());
    for (std::size_t pos = 0; pos < pattern.size();) {
      DecodedChar d = decodeUtf8At(pattern, pos);
      chars_.push_back(d.value);
      pos += d.length;
    }
  }

  Result<GlobPattern> run() {
    const std::size_t n = chars_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const char32_t c = chars_[i];
      if (c == '*') {
        // Consecutive stars are one element: keeps matching linear in the star count.
        if (out_.elements_.empty() || out_.elements_.back().kind != Kind::AnyRun) {
          out_.elements_.push_back({Kind::AnyRun, 0, 0});
        }
        out_.hasAnyRun_ = true;
        continue;
      }
      if (c == '?') {
        out_.elements_.push_back({Kind::AnyOne, 0, 0});
        continue;
      }
      if (c == '\\') {
        if (++i == n) break;  // a trailing backslash escapes nothing and is dropped
        out_.elements_.push_back({Kind::Literal, chars_[i], 0});
        continue;
      }
      if (c == '[') {
        const std::size_t end = bracketEnd(i);
        if (end == kNone) return makeError(formatMessage("unclosed '[' at character %d", i + 1));
        if (end == i + 1) return makeError(formatMessage("empty '[]' at character %d", i + 1));
        Result<void> added = addBracket(i + 1, end);
        if (!added) return added.error();
        i = end;
        continue;
      }
      out_.elements_.push_back({Kind::Literal, c, 0});
    }
    return std::move(out_);
  }

 private:
  using Kind = GlobPattern::Kind;
  using Range = GlobPattern::Range;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The index of the "]" that closes the "[" at open: every "[" opens a nested pair, every "]"
  // closes the innermost, and the character after a "\" is skipped. kNone when it never closes.
  std::size_t bracketEnd(std::size_t open) const {
    std::size_t depth = 1;
    for (std::size_t i = open + 1; i < chars_.size(); ++i) {
      const char32_t c = chars_[i];
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']' && --depth == 0) return i;
    }
    return kNone;
  }

  // Members of the bracket whose content is chars_[first, end).
  Result<void> addBracket(std::size_t first, std::size_t end) {
    GlobPattern::Bracket bracket;
    std::size_t i = first;
    if (chars_[i] == '^') {
      bracket.negated = true;
      ++i;
    }
    while (i < end) {
      const char32_t c = chars_[i];
      if (c == '[') {
        const std::size_t used = addNamedClass(i, end, bracket);
        if (used == 0) return makeError(formatMessage("'[' at character %d does not start a named class", i + 1));
        i += used;
        continue;
      }
      if (i + 2 < end && chars_[i + 1] == '-') {
        const char32_t last = chars_[i + 2];
        if (c <= last) bracket.ranges.push_back({c, last});  // a reversed range holds nothing
        i += 3;
        continue;
      }
      bracket.ranges.push_back({c, c});
      ++i;
    }
    out_.elements_.push_back({Kind::Bracket, 0, static_cast<std::uint32_t>(out_.brackets_.size())});
    out_.brackets_.push_back(std::move(bracket));
    return {};
  }

  // Adds the named class written at chars_[at] and returns its length, or 0 when none is written.
  std::size_t addNamedClass(std::size_t at, std::size_t end, GlobPattern::Bracket& bracket) const {
    struct NamedClass {
      std::string_view name;
      std::array<Range, 4> ranges;
      std::size_t count;
    };
    static constexpr std::array<NamedClass, 12> kClasses{{
        {"[:alnum:]", {{{'0', '9'}, {'a', 'z'}, {'A', 'Z'}}}, 3},
        {"[:alpha:]", {{{'a', 'z'}, {'A', 'Z'}}}, 2},
        {"[:blank:]", {{{'\t', '\t'}, {' ', ' '}}}, 2},
        {"[:cntrl:]", {{{0, 31}, {127, 127}}}, 2},
        {"[:digit:]", {{{'0', '9'}}}, 1},
        {"[:graph:]", {{{33, 126}}}, 1},
        {"[:lower:]", {{{'a', 'z'}}}, 1},
        {"[:print:]", {{{32, 126}}}, 1},
        {"[:punct:]", {{{33, 47}, {58, 64}, {91, 96}, {123, 126}}}, 4},
        {"[:space:]", {{{9, 13}, {' ', ' '}}}, 2},
        {"[:upper:]", {{{'A', 'Z'}}}, 1},
        {"[:xdigit:]", {{{'0', '9'}, {'a', 'f'}, {'A', 'F'}}}, 3},
    }};
    for (const NamedClass& named : kClasses) {
      if (end - at < named.name.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < named.name.size() && same; ++k) {
        same = chars_[at + k] == static_cast<char32_t>(named.name[k]);
      }
      if (!same) continue;
      bracket.ranges.insert(bracket.ranges.end(), named.ranges.begin(), named.ranges.begin() + named.count);
      return named.name.size();
    }
    return 0;
  }

  std::vector<char32_t> chars_;
  GlobPattern out_;
};

Result<GlobPattern> compileGlob(std::string_view pattern) { return GlobCompiler(pattern).run(); }

bool GlobPattern::Bracket::contains(char32_t c) const {
  for (const Range& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

bool GlobPattern::elementMatches(const Element& e, char32_t c) const {
  switch (e.kind) {
    case Kind::Literal: return e.literal == c;
    case Kind::AnyOne: return true;
    case Kind::Bracket: {
      const Bracket& b = brackets_[e.index];
      return b.contains(c) != b.negated;
    }
    case Kind::AnyRun: break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view name) const {
  const std::size_t count = elements_.size();
  std::size_t el = 0;
  std::size_t pos = 0;
  if (!hasAnyRun_) {
    for (; el < count && pos < name.size(); ++el) {
      const DecodedChar d = decodeUtf8At(name, pos);
      if (!elementMatches(elements_[el], d.value)) return false;
      pos += d.length;
    }
    return el == count && pos == name.size();
  }
  // Backtracking keeps only the most recent "*": every other element takes exactly one character,
  // so giving an earlier "*" more characters can never succeed where the later one failed.
  constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);
  std::size_t starEl = kNoStar;
  std::size_t starPos = 0;
  while (pos < name.size()) {
    if (el < count && elements_[el].kind == Kind::AnyRun) {
      starEl = el++;
      starPos = pos;
      continue;
    }
    if (el < count) {
      const DecodedChar d = decodeUtf8At(name, pos);
      if (elementMatches(elements_[el], d.value)) {
        ++el;
        pos += d.length;
        continue;
      }
    }
    if (starEl == kNoStar) return false;
    starPos += decodeUtf8At(name, starPos).length;  // the "*" takes one more character
    pos = starPos;
    el = starEl + 1;
  }
  while (el < count && elements_[el].kind == Kind::AnyRun) ++el;
  return el == count;
}

}  // namespace tolvane
