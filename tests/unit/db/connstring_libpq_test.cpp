// Differential test: our reading of connection strings against libpq's own PQconninfoParse.
//
// tests/unit/data/connstrings.txt holds one case per line: an expectation, a tab, the string,
// optionally a tab and a note. "same": both accept it and every key agrees; "reject": both
// refuse it; "differ": a deliberate difference, which must still show (so the list stays true).
// In the string, <TAB> <LF> <CR> <VT> <FF> stand for those characters.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "db/connstring_forms.h"

namespace tolvane {
namespace {

struct CorpusCase {
  int line = 0;
  std::string expect;
  std::string text;
  std::string note;
  friend void PrintTo(const CorpusCase& c, std::ostream* os) { *os << "line " << c.line << ": `" << c.text << '`'; }
};

std::string expandPlaceholders(std::string s) {
  const std::pair<std::string, char> table[] = {
      {"<TAB>", '\t'}, {"<LF>", '\n'}, {"<CR>", '\r'}, {"<VT>", '\v'}, {"<FF>", '\f'}};
  for (const auto& [name, c] : table) {
    for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1))
      s.replace(at, name.size(), 1, c);
  }
  return s;
}

std::vector<CorpusCase> loadCorpus() {
  std::vector<CorpusCase> cases;
  std::ifstream in(std::string(TOLVANE_TEST_DATA) + "/connstrings.txt");
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t tab = line.find('\t');
    std::size_t noteTab = line.find('\t', tab + 1);
    CorpusCase c;
    c.line = number;
    c.expect = line.substr(0, tab);
    c.text =
        expandPlaceholders(line.substr(tab + 1, noteTab == std::string::npos ? std::string::npos : noteTab - tab - 1));
    if (noteTab != std::string::npos) c.note = line.substr(noteTab + 1);
    cases.push_back(std::move(c));
  }
  return cases;
}

// libpq's reading: the options it sets, "dbname" stored as "database"; nullopt on an error.
std::optional<std::map<std::string, std::string>> libpqKeys(const std::string& text, std::string& error) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  if (options == nullptr) {
    error = message != nullptr ? message : "out of memory";
    PQfreemem(message);
    return std::nullopt;
  }
  std::map<std::string, std::string> keys;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    keys[key == "dbname" ? "database" : key] = o->val;
  }
  PQconninfoFree(options);
  return keys;
}

std::string show(const std::map<std::string, std::string>& keys) {
  std::string out;
  for (const auto& [k, v] : keys) out += k + "=[" + v + "] ";
  return out;
}

class LibpqDifferentialTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(LibpqDifferentialTest, Agrees) {
  const CorpusCase& c = GetParam();
  std::string libpqError;
  std::optional<std::map<std::string, std::string>> theirs = libpqKeys(c.text, libpqError);
  Result<SettingMap> ours = parseConnStringKeys(c.text);
  std::string oursShown = ours ? show({ours->begin(), ours->end()}) : "error: " + ours.errorText();
  std::string theirsShown = theirs ? show(*theirs) : "error: " + libpqError;
  bool agree = ours.ok() == theirs.has_value() &&
               (!ours.ok() || std::map<std::string, std::string>(ours->begin(), ours->end()) == *theirs);

  if (c.expect == "same") {
    EXPECT_TRUE(ours.ok() && agree) << "ours:  " << oursShown << "\nlibpq: " << theirsShown;
  } else if (c.expect == "reject") {
    EXPECT_FALSE(ours.ok()) << "ours:  " << oursShown;
    EXPECT_FALSE(theirs.has_value()) << "libpq: " << theirsShown;
  } else if (c.expect == "differ") {
    EXPECT_FALSE(agree) << "listed as a difference (" << c.note << ") but both read: " << oursShown;
  } else {
    ADD_FAILURE() << "unknown expectation " << c.expect;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, LibpqDifferentialTest, ::testing::ValuesIn(loadCorpus()),
                         [](const auto& info) { return "line" + std::to_string(info.param.line); });

}  // namespace
}  // namespace tolvane
