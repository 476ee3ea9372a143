// The channel listener's pure part: telling a refusal of the name from other failures.
#include "fanout/listener.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

struct ErrorCase {
  std::string name;
  std::string text;
  std::string code;  // "" when the text is no statement error
  bool nameError;
};

class StatementErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StatementErrorTest, CodeAndClass) {
  const ErrorCase& c = GetParam();
  auto code = statementErrorCode(c.text);
  EXPECT_EQ(code.value_or(""), c.code);
  EXPECT_EQ(isNameError(c.text), c.nameError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatementErrorTest,
    ::testing::Values(
        ErrorCase{"zero_length", "ERROR: zero-length delimited identifier at or near \"\"\"\"\" (SQLSTATE 42601)",
                  "42601", true},
        ErrorCase{"bad_encoding", "ERROR: invalid byte sequence for encoding \"UTF8\": 0xff (SQLSTATE 22021)", "22021",
                  true},
        ErrorCase{"read_only", "ERROR: cannot execute LISTEN during recovery (SQLSTATE 25006)", "25006", false},
        ErrorCase{"out_of_memory", "ERROR: out of memory (SQLSTATE 53200)", "53200", false},
        ErrorCase{"fatal", "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)", "", false},
        ErrorCase{"timeout", "timeout: context canceled", "", false},
        ErrorCase{"connection", "server closed the connection unexpectedly", "", false},
        ErrorCase{"code_inside_message", "ERROR: x (SQLSTATE 42601) y", "", false},
        ErrorCase{"short", "ERROR: (SQLSTATE 4260)", "", false}, ErrorCase{"empty", "", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
