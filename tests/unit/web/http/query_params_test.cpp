// redactQueryParam: a secret's values hidden in a logged target, whatever its place or spelling.
#include "web/http/query_params.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace tolvane {
namespace {

// Runs redactQueryParam over a table of request targets, with access_token as the name to hide,
// and compares the whole returned string, so the path, the other parameters and the separators are
// checked along with the hidden value.
struct RedactCase {
  const char* name;
  const char* target;
  const char* expected;
};

// The name must match in full once decoded, yet access%5Ftoken keeps its spelling in the result. A
// value runs to the next "&", so a=b is replaced whole, while an empty value stays empty.
const RedactCase kCases[] = {
    {"no query", "/listen/a", "/listen/a"},
    {"other parameters", "/listen/a?x=1&y", "/listen/a?x=1&y"},
    {"alone", "/listen/a?access_token=abc.def", "/listen/a?access_token=REDACTED"},
    {"between others", "/l?x=1&access_token=abc&y=2", "/l?x=1&access_token=REDACTED&y=2"},
    {"twice", "/l?access_token=a&access_token=b", "/l?access_token=REDACTED&access_token=REDACTED"},
    {"escaped name", "/l?access%5Ftoken=abc", "/l?access%5Ftoken=REDACTED"},
    {"empty value", "/l?access_token=", "/l?access_token="},
    {"a longer name", "/l?access_tokens=abc", "/l?access_tokens=abc"},
    {"value holding =", "/l?access_token=a=b", "/l?access_token=REDACTED"},
};

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, HidesOnlyTheValues) {
  EXPECT_EQ(redactQueryParam(GetParam().target, "access_token"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RedactTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace tolvane
