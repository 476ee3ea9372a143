// Glob compile and match cases from tests/unit/data/glob_cases.tsv, one parameterised test.
#include "web/channel/glob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "core/utf8.h"

namespace tolvane {
namespace {

// Turns each line of a tab-separated data file into a test of compileGlob and of the pattern's
// matches(). loadCases splits a line into expectation, pattern and name, and expandField replaces
// the <...> tokens in the last two. Trouble with the file or a line is not reported while loading:
// it travels in the case's problem field and fails that case when it runs.
struct GlobCase {
  int line = 0;
  std::string expect;  // match, nomatch or error
  std::string pattern;
  std::string name;
  std::string problem;  // set when the data line itself is malformed
};

// GoogleTest calls this to print a case. The name is cut to 40 bytes because REPEAT can make it
// very long.
void PrintTo(const GlobCase& c, std::ostream* os) {
  *os << "line " << c.line << ": " << c.expect << " '" << c.pattern << "' '" << c.name.substr(0, 40) << "'";
}

// Expands the data file's tokens; sets problem on an unknown or malformed token.
std::string expandField(const std::string& field, std::string& problem) {
  // Only counts as the whole field; inside longer text, <EMPTY> is an unknown token.
  if (field == "<EMPTY>") return {};
  std::string out;
  for (std::size_t i = 0; i < field.size();) {
    // A "<" with no ">" after it is ordinary text and is copied as it stands.
    std::size_t close = field[i] == '<' ? field.find('>', i) : std::string::npos;
    if (close == std::string::npos) {
      out += field[i++];
      continue;
    }
    const std::string token = field.substr(i + 1, close - i - 1);
    if (token == "TAB") {
      out += '\t';
    } else if (token.rfind("U+", 0) == 0) {
      if (!appendUtf8(out, static_cast<std::uint32_t>(std::strtoul(token.c_str() + 2, nullptr, 16))))
        problem = "not a code point: " + token;
    } else if (token.rfind("0x", 0) == 0) {
      // Appends one raw byte, so a case can hold text that is not valid UTF-8.
      out += static_cast<char>(std::strtoul(token.c_str() + 2, nullptr, 16));
    } else if (token.rfind("REPEAT ", 0) == 0) {
      char* rest = nullptr;
      // For <REPEAT 3 ab>, the count is read after the seven characters of "REPEAT ", rest then
      // points at " ab", substr(1) drops the blank, and "ab" is appended three times.
      const unsigned long count = std::strtoul(token.c_str() + 7, &rest, 10);
      const std::string text = std::string(rest).substr(1);
      const std::string expanded = expandField(text, problem);
      for (unsigned long k = 0; k < count; ++k) out += expanded;
    } else {
      problem = "unknown token <" + token + ">";
    }
    i = close + 1;
  }
  return out;
}

std::vector<GlobCase> loadCases() {
  const std::string path = std::string(TOLVANE_TEST_DATA) + "/glob_cases.tsv";
  std::ifstream in(path);
  if (!in) return {GlobCase{0, "", "", "", "cannot read " + path}};
  std::vector<GlobCase> cases;
  std::string text;
  // Counts comments and blank lines too, so the number matches the line in the data file.
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    GlobCase c;
    c.line = line;
    const std::size_t tab1 = text.find('\t');
    // Without a first tab, npos is passed on; npos + 1 would wrap to 0 and search from the start.
    const std::size_t tab2 = tab1 == std::string::npos ? tab1 : text.find('\t', tab1 + 1);
    // Exactly two tabs are accepted; a tab within a field is written <TAB>.
    if (tab2 == std::string::npos || text.find('\t', tab2 + 1) != std::string::npos) {
      c.problem = "want three tab-separated fields";
    } else {
      c.expect = text.substr(0, tab1);
      c.pattern = expandField(text.substr(tab1 + 1, tab2 - tab1 - 1), c.problem);
      c.name = expandField(text.substr(tab2 + 1), c.problem);
      if (c.expect != "match" && c.expect != "nomatch" && c.expect != "error") c.problem = "bad expect " + c.expect;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

class GlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTest, CompilesAndMatches) {
  const GlobCase& c = GetParam();
  ASSERT_TRUE(c.problem.empty()) << "glob_cases.tsv line " << c.line << ": " << c.problem;
  Result<GlobPattern> pattern = compileGlob(c.pattern);
  if (c.expect == "error") {
    EXPECT_FALSE(pattern.ok()) << "line " << c.line << ": pattern compiled";
    return;
  }
  ASSERT_TRUE(pattern.ok()) << "line " << c.line << ": " << pattern.errorText();
  // For "nomatch" the right side is false, so the one check covers both outcomes.
  EXPECT_EQ(pattern->matches(c.name), c.expect == "match") << "line " << c.line;
}

// The line number keeps test names unique even when two rows give the same caseName text.
INSTANTIATE_TEST_SUITE_P(Cases, GlobTest, ::testing::ValuesIn(loadCases()), [](const auto& info) {
  return "line" + std::to_string(info.param.line) + "_" + caseName(info.param.pattern + " " + info.param.name);
});

}  // namespace
}  // namespace tolvane
