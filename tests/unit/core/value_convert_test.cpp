// The typed conversions of configuration values: integer text rules, float text, field splitting.
#include "core/value_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "case_name.h"

namespace tolvane {
namespace {

// ---- Integer text, from tests/unit/data/config_integers.tsv ----

struct IntegerCase {
  int line = 0;
  std::string expect;  // a decimal integer or "none"
  std::string text;
};

std::string expandTokens(std::string field) {
  if (field == "<EMPTY>") return "";
  for (auto [token, replacement] : {std::pair{"<SP>", " "}, std::pair{"<TAB>", "\t"}}) {
    for (std::size_t at = field.find(token); at != std::string::npos; at = field.find(token)) {
      field.replace(at, std::string_view(token).size(), replacement);
    }
  }
  return field;
}

std::vector<IntegerCase> loadIntegerCases() {
  std::ifstream in(std::string(TOLVANE_TEST_DATA) + "/config_integers.tsv");
  std::vector<IntegerCase> cases;
  std::string row;
  for (int line = 1; std::getline(in, row); ++line) {
    if (row.empty() || row[0] == '#') continue;
    std::size_t tab = row.find('\t');
    if (tab == std::string::npos) {
      cases.push_back({line, "missing tab", row});
      continue;
    }
    cases.push_back({line, row.substr(0, tab), expandTokens(row.substr(tab + 1))});
  }
  if (cases.empty()) cases.push_back({0, "cannot read config_integers.tsv", ""});
  return cases;
}

class IntegerTextTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerTextTest, Parses) {
  const IntegerCase& c = GetParam();
  auto parsed = parseIntegerText(c.text);
  if (c.expect == "none") {
    EXPECT_FALSE(parsed.has_value()) << "line " << c.line << ": \"" << c.text << "\" gave " << parsed.value_or(0);
    EXPECT_EQ(valueToInt(Value(c.text)), 0) << "line " << c.line;
    return;
  }
  std::size_t used = 0;
  long long expected = 0;
  try {
    expected = std::stoll(c.expect, &used);
  } catch (...) {
  }
  ASSERT_EQ(used, c.expect.size()) << "line " << c.line << ": bad expectation " << c.expect;
  ASSERT_TRUE(parsed.has_value()) << "line " << c.line << ": \"" << c.text << "\" did not parse";
  EXPECT_EQ(*parsed, expected) << "line " << c.line << ": \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Table, IntegerTextTest, ::testing::ValuesIn(loadIntegerCases()), [](const auto& info) {
  return "line" + std::to_string(info.param.line) + "_" + caseName(info.param.text);
});

// ---- The four reads of each kind of value ----

struct ReadCase {
  std::string name;
  Value value;
  std::string text;
  std::int64_t integer;
  std::int32_t integer32;
  std::vector<std::string> strings;
};

class TypedReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TypedReadTest, Converts) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(valueToText(c.value), c.text);
  EXPECT_EQ(valueToInt(c.value), c.integer);
  EXPECT_EQ(valueToInt32(c.value), c.integer32);
  EXPECT_EQ(valueToStrings(c.value), c.strings);
}

using Strings = std::vector<std::string>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Kinds, TypedReadTest,
    ::testing::Values(
        ReadCase{"text_number", Value("8000"), "8000", 8000, 8000, Strings{"8000"}},
        ReadCase{"text_hex", Value("0x1F90"), "0x1F90", 8080, 8080, Strings{"0x1F90"}},
        ReadCase{"text_words", Value("orders  invoices"), "orders  invoices", 0, 0, Strings{"orders", "invoices"}},
        ReadCase{"text_comma_is_no_separator", Value("a,b"), "a,b", 0, 0, Strings{"a,b"}},
        ReadCase{"text_comma_then_blank", Value("a, b"), "a, b", 0, 0, Strings{"a,", "b"}},
        ReadCase{"text_blanks_only", Value(" \t\n "), " \t\n ", 0, 0, Strings{}},
        ReadCase{"text_empty", Value(""), "", 0, 0, Strings{}},
        ReadCase{"text_edges_and_unicode_space",
                 Value(" a\xC2\xA0"
                       "b\xE3\x80\x80\r\nc "),
                 " a\xC2\xA0"
                 "b\xE3\x80\x80\r\nc ",
                 0, 0, Strings{"a", "b", "c"}},
        ReadCase{"text_narrowed", Value("4294967297"), "4294967297", 4294967297, 1, Strings{"4294967297"}},
        ReadCase{"integer", Value(7700), "7700", 7700, 7700, Strings{"7700"}},
        ReadCase{"integer_negative", Value(-42), "-42", -42, -42, Strings{"-42"}},
        ReadCase{"integer_narrowed", Value(std::int64_t{0x100000000} + 5), "4294967301", 4294967301, 5,
                 Strings{"4294967301"}},
        ReadCase{"integer_narrowed_negative", Value(std::int64_t{0xFFFFFFFF}), "4294967295", 4294967295, -1,
                 Strings{"4294967295"}},
        ReadCase{"float_fraction", Value(8080.9), "8080.9", 8080, 8080, Strings{"8080.9"}},
        ReadCase{"float_negative_truncates_toward_zero", Value(-2.7), "-2.7", -2, -2, Strings{"-2.7"}},
        ReadCase{"float_whole", Value(5.0), "5", 5, 5, Strings{"5"}},
        ReadCase{"float_small_no_exponent", Value(1e-7), "0.0000001", 0, 0, Strings{"0.0000001"}},
        ReadCase{"float_shortest", Value(0.1), "0.1", 0, 0, Strings{"0.1"}},
        ReadCase{"float_large_no_exponent", Value(1e21), "1000000000000000000000", 0, 0,
                 Strings{"1000000000000000000000"}},
        ReadCase{"float_nan", Value(kNaN), "NaN", 0, 0, Strings{"NaN"}},
        ReadCase{"float_infinity", Value(-kInf), "-Inf", 0, 0, Strings{"-Inf"}},
        ReadCase{"bool_true", Value(true), "true", 1, 1, Strings{"true"}},
        ReadCase{"bool_false", Value(false), "false", 0, 0, Strings{"false"}},
        ReadCase{"list",
                 Value(Value::List{Value("a b"), Value(1), Value(2.5), Value(true), Value(Value::List{}),
                                   Value::table(), Value()}),
                 "", 0, 0, Strings{"a b", "1", "2.5", "true", "", "", ""}},
        ReadCase{"list_empty", Value::list(), "", 0, 0, Strings{}},
        ReadCase{"table", Value(Value::Table{{"a", Value(1)}}), "", 0, 0, Strings{}},
        ReadCase{"null", Value(), "", 0, 0, Strings{}}),
    [](const auto& info) { return info.param.name; });

TEST(FormatFloat, RoundTripsWithoutExponent) {
  for (double d : {123456.789, 1.0 / 3.0, 2.5e-10, 9007199254740993.0, 1.7976931348623157e308, -0.0}) {
    std::string text = formatFloat(d);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::stod(text), d) << text;
  }
}

}  // namespace
}  // namespace tolvane
