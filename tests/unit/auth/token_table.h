// The token table written by tests/unit/data/make_tokens.py: one row per case, keys and rules included.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/claims.h"
#include "auth/key_set.h"

namespace tolvane::testing {

// Turns the tab-separated token table into TokenRow values for parameterised tests. loadTokenRows
// splits each data line into nine columns, copies them into a row, expands the token's repeats,
// and then has readKeys and readRules parse two of the copied columns into structured sources and
// rules. A bad line does not stop the load: it becomes a row whose problem text is set, which a
// test must check before it uses the rest.
inline std::string tokenDataPath(std::string_view name) {
  return std::string(TOLVANE_TEST_DATA) + "/" + std::string(name);
}

struct TokenRow {
  int line = 0;
  std::string name;
  std::string keysText;  // the keys column as written, for grouping rows
  KeySources keys;
  std::string rulesText;
  TokenRules rules;
  WallClock::time_point now;
  std::string expect;  // "ok" or the refusal's text
  std::string patterns;
  std::string expiry;
  std::string subject;
  std::string token;
  std::string problem;  // set when the data line itself is malformed
  friend void PrintTo(const TokenRow& row, std::ostream* os) { *os << "line " << row.line << ": " << row.name; }
};

// "a;b;c" split at ";"; nothing for "-".
inline std::vector<std::string> splitList(std::string_view text, char separator) {
  std::vector<std::string> out;
  if (text == "-") return out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    // On the last item end is npos, and substr cuts the huge length down to what is left. Empty
    // items are kept, so "a;;b" gives three, and an empty column still counts towards a row's
    // nine.
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// "<REPEAT N TEXT>" replaced by TEXT N times.
inline std::string expandRepeats(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t open = text.find("<REPEAT ", pos);
    // A missing "<REPEAT " and an unclosed one both end as npos here, so in either case the
    // remaining text is copied as it stands.
    const std::size_t close = open == std::string_view::npos ? open : text.find('>', open);
    if (close == std::string_view::npos) return out.append(text.substr(pos));
    out.append(text.substr(pos, open - pos));
    const std::string inside(text.substr(open + 8, close - open - 8));
    char* rest = nullptr;
    const unsigned long count = std::strtoul(inside.c_str(), &rest, 10);
    // For "<REPEAT 3 ab>" strtoul stops at the space, the unit is "ab" and the output "ababab".
    // Without a space after the number the unit is empty and the marker vanishes.
    const std::string unit = *rest == ' ' ? std::string(rest + 1) : std::string();
    for (unsigned long i = 0; i < count; ++i) out += unit;
    pos = close + 1;
  }
}

inline void readKeys(TokenRow& row) {
  const std::string dir = tokenDataPath("token_keys/");
  for (const std::string& item : splitList(row.keysText, ';')) {
    if (item.rfind("secret=@", 0) == 0) {
      // The "@" is put back in front of the full path, so the secret is still marked as a file
      // reference.
      row.keys.secret = "@" + dir + item.substr(8);
    } else if (item.rfind("file=", 0) == 0) {
      row.keys.keyFile = dir + item.substr(5);
    } else {
      row.problem = "unknown keys item " + item;
    }
  }
}

inline void readRules(TokenRow& row) {
  for (const std::string& item : splitList(row.rulesText, ';')) {
    const std::size_t eq = item.find('=');
    const std::string name = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (name == "aud") {
      // Audiences are split at "|" because ";" already separates the rules: "aud=a|b;leeway=30"
      // gives two audiences and 30 seconds.
      row.rules.audiences = splitList(value, '|');
    } else if (name == "iss") {
      row.rules.issuer = value;
    } else if (name == "claim") {
      row.rules.channelsClaim = value;
    } else if (name == "leeway") {
      row.rules.leeway = std::chrono::seconds(std::atoi(value.c_str()));
    } else {
      row.problem = "unknown rule " + item;
    }
  }
}

inline std::vector<TokenRow> loadTokenRows() {
  const std::string path = tokenDataPath("tokens.tsv");
  std::ifstream in(path);
  if (!in) {
    TokenRow missing;
    missing.name = "missing";
    missing.problem = "cannot read " + path;
    // A single row with a problem, not an empty list, so that a suite built from the rows has a
    // case that fails.
    return {missing};
  }
  std::vector<TokenRow> rows;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    // Skipped lines still advance the counter, so row.line is the position in the file as an
    // editor shows it.
    if (text.empty() || text[0] == '#') continue;
    TokenRow row;
    row.line = line;
    const std::vector<std::string> fields = splitList(text, '\t');
    if (fields.size() != 9) {
      row.name = "line" + std::to_string(line);
      row.problem = "want nine tab-separated fields";
      rows.push_back(std::move(row));
      continue;
    }
    row.name = fields[0];
    row.keysText = fields[1];
    row.rulesText = fields[2];
    row.now = WallClock::time_point(std::chrono::seconds(std::atoll(fields[3].c_str())));
    row.expect = fields[4];
    row.patterns = fields[5];
    row.expiry = fields[6];
    row.subject = fields[7];
    row.token = expandRepeats(fields[8]);
    readKeys(row);
    readRules(row);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The row of that name; the test data is broken without it.
inline const TokenRow& tokenRow(const std::vector<TokenRow>& rows, std::string_view name) {
  for (const TokenRow& row : rows) {
    if (row.name == name) return row;
  }
  std::abort();
}

}  // namespace tolvane::testing
