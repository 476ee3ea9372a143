// The Prometheus text writer: family lines, samples with and without labels, escapes and numbers.
#include "web/admin/prom_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "case_name.h"

namespace tolvane {
namespace {

// Checks the exact text that PromText builds up call by call, and the number format of promNumber.
// Family and sample lines are appended in call order, and a sample without labels has no braces.
// Escaping differs by place: help text keeps its quotes, label values do not.
TEST(PromTextTest, AFamilyThenItsSamples) {
  PromText page;
  page.family("tolvane_x_total", "counter", "Things done.");
  page.sample("tolvane_x_total", {{"kind", "a"}, {"way", "b"}}, std::int64_t{3});
  page.sample("tolvane_x_total", std::int64_t{-1});
  EXPECT_EQ(page.text(),
            "# HELP tolvane_x_total Things done.\n"
            "# TYPE tolvane_x_total counter\n"
            "tolvane_x_total{kind=\"a\",way=\"b\"} 3\n"
            "tolvane_x_total -1\n");
}

TEST(PromTextTest, HelpEscapesBackslashAndLineFeedButNotQuotes) {
  PromText page;
  page.family("m", "gauge", "a \\ b\nc \"d\"");
  EXPECT_EQ(page.text(), "# HELP m a \\\\ b\\nc \"d\"\n# TYPE m gauge\n");
}

// The value 1\2"3, a line feed and 4 must come out as 1\\2\"3\n4, so that the sample stays on one
// line.
TEST(PromTextTest, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  PromText page;
  page.sample("m", {{"v", "1\\2\"3\n4"}}, std::int64_t{0});
  EXPECT_EQ(page.text(), "m{v=\"1\\\\2\\\"3\\n4\"} 0\n");
}

struct NumberCase {
  const char* name;
  double value;
  const char* text;
};

// Finite values use a short form that reads back as the same double, so 0.1 stays "0.1". The
// infinities and NaN have fixed spellings.
const NumberCase kNumberCases[] = {
    {"integer", 3.0, "3"},
    {"fraction", 0.25, "0.25"},
    {"small", 5e-05, "5e-05"},
    {"round_trip", 0.1, "0.1"},
    {"plus_infinity", std::numeric_limits<double>::infinity(), "+Inf"},
    {"minus_infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
    {"not_a_number", std::nan(""), "NaN"},
};

class PromNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(PromNumberTest, Writes) { EXPECT_EQ(promNumber(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, PromNumberTest, testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace tolvane
