// The channel listener's pure part: telling a refusal of the name from other failures, by the error's code.
#include "fanout/listener.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

struct ErrorCase {
  std::string name;
  std::string severity;  // untranslated, "" for a failure in the client
  std::string sqlstate;
  bool nameError;
};

class NameErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NameErrorTest, DecidesOnSeverityAndCode) {
  const ErrorCase& c = GetParam();
  DbError err;
  err.message = "ERROR: syntax error (SQLSTATE 42601)";  // the text plays no part
  err.severity = c.severity;
  err.sqlstate = c.sqlstate;
  EXPECT_EQ(isNameError(err), c.nameError);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameErrorTest,
                         ::testing::Values(ErrorCase{"zero_length_identifier", "ERROR", "42601", true},
                                           ErrorCase{"invalid_byte_sequence", "ERROR", "22021", true},
                                           ErrorCase{"insufficient_privilege", "ERROR", "42501", true},
                                           ErrorCase{"read_only_transaction", "ERROR", "25006", false},
                                           ErrorCase{"out_of_memory", "ERROR", "53200", false},
                                           ErrorCase{"class_42_as_fatal", "FATAL", "42501", false},
                                           ErrorCase{"admin_shutdown", "FATAL", "57P01", false},
                                           ErrorCase{"client_failure", "", "", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane
